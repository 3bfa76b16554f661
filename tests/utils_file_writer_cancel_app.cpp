// An application of the device runtime that cancels one of its threads while that thread
// synchronises a stream, that is, while the collector writes the stream's results:
//
//   tuskel_utils_file_writer_cancel_app BINARY DATA_DIR LAUNCHES
//
// It registers BINARY, registers the stub "vec_add", launches it LAUNCHES times on one
// stream, starts a thread that synchronises the stream, and cancels that thread as soon
// as the first entry other than an object file appears in DATA_DIR (a result, or a
// temporary file on its way to being one). Then it synchronises the device on the main
// thread and exits 0. Each step prints one line.
#include <poll.h>
#include <pthread.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "runtime/rt_api.h"

namespace {

char g_stub;
char g_stream;

void* Synchronise(void*) {
  const rtError_t rc = rtStreamSynchronize(&g_stream);
  // A cancellation that was not acted upon inside the synchronisation is not wanted.
  pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, nullptr);
  printf("sync returned rc=%d\n", rc);
  return nullptr;
}

// Waits until an entry whose name does not begin with "object_" is created in the
// watched directory; false after 60 seconds without one.
bool AwaitFirstResultEntry(int watch) {
  alignas(inotify_event) char events[8192];
  for (;;) {
    pollfd ready = {watch, POLLIN, 0};
    if (poll(&ready, 1, 60000) <= 0) return false;
    const ssize_t n = read(watch, events, sizeof(events));
    if (n <= 0) return false;
    for (ssize_t at = 0; at < n;) {
      const auto* event = reinterpret_cast<const inotify_event*>(events + at);
      if (event->len > 0 && strncmp(event->name, "object_", 7) != 0) return true;
      at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    fprintf(stderr, "usage: %s BINARY DATA_DIR LAUNCHES\n", argv[0]);
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  const std::vector<char> bytes{std::istreambuf_iterator<char>(in), {}};
  const int launches = atoi(argv[3]);
  if (bytes.empty() || launches <= 0) return 2;

  setvbuf(stdout, nullptr, _IOLBF, 0);
  const rtDevBinary_t binary = {0x43554245, 0, bytes.data(), bytes.size()};
  void* handle = nullptr;
  printf("register rc=%d\n", rtDevBinaryRegister(&binary, &handle));
  printf("fnreg rc=%d\n", rtFunctionRegister(handle, &g_stub, "vec_add", &g_stub, 0));
  int errors = 0;
  for (int i = 0; i < launches; ++i) {
    unsigned char args[16] = {};
    if (rtKernelLaunch(&g_stub, 1, args, sizeof(args), nullptr, &g_stream) != RT_ERROR_NONE) {
      ++errors;
    }
  }
  printf("launches=%d errors=%d\n", launches, errors);

  const int watch = inotify_init1(IN_CLOEXEC);
  if (watch < 0 || inotify_add_watch(watch, argv[2], IN_CREATE | IN_MOVED_TO) < 0) {
    perror("inotify");
    return 3;
  }
  pthread_t thread;
  if (pthread_create(&thread, nullptr, Synchronise, nullptr) != 0) return 3;
  const bool seen = AwaitFirstResultEntry(watch);
  pthread_cancel(thread);
  void* result = nullptr;
  pthread_join(thread, &result);
  printf("result entry seen=%d cancelled=%d\n", seen ? 1 : 0, result == PTHREAD_CANCELED ? 1 : 0);
  printf("devsync rc=%d\n", rtDeviceSynchronize());
  printf("unregister rc=%d\n", rtDevBinaryUnRegister(handle));
  return 0;
}
