// An application whose own code meets the collector's life: fork handlers that call the
// runtime, and a thread inside an entry point when the process ends. Each mode registers
// the device binary BINARY with rtRegisterAllKernel (its first runtime call) and prints one
// line per step. An alarm ends the program should it hang.
//   atfork-prepare-sync BINARY    before that, installs a prepare handler that
//                                 synchronises the device; launches once, then forks
//   atfork-child-register BINARY  before that, installs a child handler that registers
//                                 BINARY again with rtDevBinaryRegister; then forks
//   exit-inside-entry-point BINARY
//                                 launches once without synchronising; another thread
//                                 synchronises stream 0x7e, which a runtime shim holds;
//                                 once the shim holds it (a synchronisation of stream 0x7f
//                                 returns), the program exits with that thread still inside
#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "runtime/rt_api.h"

namespace {

// Stub functions are only addresses to the runtime.
char g_stub;
rtDevBinary_t g_binary;

void Print(const char* format, ...) __attribute__((format(printf, 1, 2)));
void Print(const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  vprintf(format, ap);
  va_end(ap);
  putchar('\n');
  fflush(stdout);
}

bool ReadBinary(const char* path) {
  FILE* in = fopen(path, "rb");
  if (in == nullptr) return false;
  std::vector<char> bytes;
  char buffer[65536];
  size_t n;
  while ((n = fread(buffer, 1, sizeof(buffer), in)) > 0)
    bytes.insert(bytes.end(), buffer, buffer + n);
  fclose(in);
  if (bytes.empty()) return false;
  void* data = malloc(bytes.size());
  if (data == nullptr) return false;
  memcpy(data, bytes.data(), bytes.size());
  g_binary = rtDevBinary_t{0x43554245, 0, data, bytes.size()};
  return true;
}

rtError_t RegisterAndName() {
  void* handle = nullptr;
  rtError_t rc = rtRegisterAllKernel(&g_binary, &handle);
  Print("register rc=%d", rc);
  if (rc != RT_ERROR_NONE) return rc;
  rc = rtFunctionRegister(handle, &g_stub, "vec_add", &g_stub, 0);
  Print("fnreg rc=%d", rc);
  return rc;
}

rtStream_t Stream(uintptr_t value) { return reinterpret_cast<rtStream_t>(value); }

void Launch() {
  unsigned char args[16] = {};
  Print("launch rc=%d", rtKernelLaunch(&g_stub, 1, args, sizeof(args), nullptr, Stream(5)));
}

void PrepareSync() { Print("prepare devsync rc=%d", rtDeviceSynchronize()); }

void ChildRegister() {
  void* handle = nullptr;
  const rtError_t rc = rtDevBinaryRegister(&g_binary, &handle);
  Print("child handler register rc=%d handle_set=%d", rc, handle != nullptr ? 1 : 0);
}

// Forks; the child prints one line and exits. The parent waits for it, at most 20 s.
int Fork() {
  const pid_t pid = fork();
  if (pid < 0) {
    Print("fork failed: %s", strerror(errno));
    return 1;
  }
  if (pid == 0) {
    Print("child fork returned");
    exit(0);
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  int status = 0;
  for (;;) {
    const pid_t done = waitpid(pid, &status, WNOHANG);
    if (done == pid) break;
    if (done < 0 || std::chrono::steady_clock::now() >= deadline) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      Print("parent fork returned child=timeout");
      return 1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  Print("parent fork returned child=%s",
        WIFEXITED(status) ? ("exit:" + std::to_string(WEXITSTATUS(status))).c_str() : "signal");
  return 0;
}

int ExitInsideEntryPoint() {
  if (RegisterAndName() != RT_ERROR_NONE) return 1;
  Launch();
  // Joined by the shim at the end of the process: the thread object is never destroyed.
  new std::thread([] { Print("held sync rc=%d", rtStreamSynchronize(Stream(0x7e))); });
  Print("wait rc=%d", rtStreamSynchronize(Stream(0x7f)));
  exit(0);
}

}  // namespace

int main(int argc, char** argv) {
  alarm(60);
  if (argc != 3 || !ReadBinary(argv[2])) {
    fprintf(stderr, "usage: %s MODE BINARY\n", argv[0]);
    return 2;
  }
  const std::string mode = argv[1];
  if (mode == "atfork-prepare-sync") {
    pthread_atfork(PrepareSync, nullptr, nullptr);
    if (RegisterAndName() != RT_ERROR_NONE) return 1;
    Launch();
    return Fork();
  }
  if (mode == "atfork-child-register") {
    pthread_atfork(nullptr, nullptr, ChildRegister);
    if (RegisterAndName() != RT_ERROR_NONE) return 1;
    return Fork();
  }
  if (mode == "exit-inside-entry-point") return ExitInsideEntryPoint();
  fprintf(stderr, "unknown mode %s\n", argv[1]);
  return 2;
}
