/*
 * Turns one text command into a call on the device runtime and reports the outcome as a printed
 * line. Run splits the text, picks a branch by the first word, and that branch or its helper
 * converts the other words into pointers and numbers for the call. Successful registrations and
 * allocations append to the driver's lists, and the position there becomes the name later commands
 * look up, so a name must be created before it is used. Malformed words leave by throwing Failure,
 * while an error code from the runtime is just printed.
 */
#include "sim/driver/driver.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "sim/driver/words.h"

namespace tuskel {
namespace driver {
namespace {

constexpr uint32_t kDefaultMagic = 0x43554245;

// Stub functions are only addresses to the runtime: element STUB of this array.
uint64_t g_stubs[256];

// Holds the caller's pointer, not a copy of the text, so the prefix string must outlive the
// printing that follows.
const char* g_line_prefix = "";

}  // namespace

// The flush after the newline leaves nothing in the stdio buffer that a forked child would inherit
// and write a second time.
void Print(const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  fputs(g_line_prefix, stdout);
  vprintf(format, ap);
  va_end(ap);
  putchar('\n');
  fflush(stdout);
}

void SetLinePrefix(const char* prefix) { g_line_prefix = prefix; }

// Also covers registrations that failed: a Registered whose file could not be read still has null
// data, which free accepts.
Driver::~Driver() {
  for (Registered* r : registered_) {
    free(r->data);
    delete r;
  }
}

void Driver::Run(const std::string& command) {
  std::vector<std::string> w = Split(command);
  // Split returns no words for an empty text and for one made of blanks alone, and w[0] below
  // needs at least one.
  if (w.empty()) throw Failure{"empty command"};
  const std::string& verb = w[0];
  if (verb == "register") {
    Register(w);
  } else if (verb == "unregister") {
    Expect(w, 2, 2);
    Print("unregister rc=%d", rtDevBinaryUnRegister(Handle(w[1])));
  } else if (verb == "fnreg") {
    Expect(w, 4, 4);
    void* handle = Handle(w[1]);
    const void* stub = Stub(w[2]);
    const std::string name = Name(w[3]);
    rtError_t rc = rtFunctionRegister(handle, stub, name.c_str(), stub, 0);
    Print("fnreg rc=%d stub=0x%" PRIxPTR, rc, Addr(stub));
  } else if (verb == "launch") {
    Launch(w);
  } else if (verb == "launch_flag" || verb == "launch_handle") {
    LaunchRecord(w);
  } else if (verb == "sync") {
    Expect(w, 2, 2);
    Print("sync rc=%d", rtStreamSynchronize(Stream(w[1])));
  } else if (verb == "sync_timeout") {
    Expect(w, 3, 3);
    rtStream_t stream = Stream(w[1]);
    int32_t ms = static_cast<int32_t>(Signed(w[2], INT32_MIN, INT32_MAX, "timeout"));
    Print("sync_timeout rc=%d", rtStreamSynchronizeWithTimeout(stream, ms));
  } else if (verb == "devsync") {
    Expect(w, 1, 1);
    Print("devsync rc=%d", rtDeviceSynchronize());
  } else if (verb == "concurrent") {
    Concurrent(w);
  } else if (verb == "exit_race") {
    ExitRace(w);
  } else if (verb == "fork") {
    Expect(w, 1, SIZE_MAX);
    // The child's commands are cut from the raw text rather than rejoined from w, so the spacing
    // inside them survives.
    Print("fork child=%s", Fork(Rest(command, 1)).c_str());
  } else if (verb == "exec") {
    Expect(w, 1, SIZE_MAX);
    Exec(Rest(command, 1));
  } else if (verb == "fork_during_sync") {
    ForkDuringSync(command, w);
  } else if (verb == "ignore_sigchld") {
    Expect(w, 1, 1);
    Print("ignore_sigchld rc=%d", signal(SIGCHLD, SIG_IGN) == SIG_ERR ? -1 : 0);
  } else if (verb == "chdir") {
    Expect(w, 2, 2);
    // Failure is shown as the negated errno, so a missing directory prints -ENOENT rather than a
    // plain -1.
    Print("chdir rc=%d", chdir(w[1].c_str()) == 0 ? 0 : -errno);
  } else if (verb == "sleep") {
    Expect(w, 2, 2);
    // The limit is 24 hours in milliseconds.
    uint64_t ms = Unsigned(w[1], 86400000, "milliseconds");
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    Print("sleep");
  } else if (verb == "malloc" || verb == "mallochost") {
    Allocate(w);
  } else if (verb == "free" || verb == "freehost") {
    Release(w);
  } else if (verb == "read") {
    Read(w);
  } else if (verb == "memset") {
    Expect(w, 4, 4);
    void* p = Block(w[1]);
    uint32_t value = static_cast<uint32_t>(Unsigned(w[2], UINT32_MAX, "value"));
    uint64_t count = Unsigned(w[3], UINT64_MAX, "count");
    Print("memset rc=%d", rtMemset(p, count, value, count));
  } else {
    throw Failure{"unknown command '" + verb + "'"};
  }
}

void Driver::Expect(const std::vector<std::string>& w, size_t min, size_t max) {
  if (w.size() < min || w.size() > max) throw Failure{"wrong number of words in '" + w[0] + "'"};
}

// The limit of 255 keeps the index inside the 256 elements. Elements are 8 bytes wide, so stub 3
// is the address 24 bytes past stub 0, and equal words give equal addresses.
const void* Driver::Stub(const std::string& word) { return &g_stubs[Unsigned(word, 255, "stub")]; }

rtStream_t Driver::Stream(const std::string& word) {
  // The number itself becomes the stream pointer; nothing is looked up, so stream 0 is a null
  // stream.
  return reinterpret_cast<rtStream_t>(
      static_cast<uintptr_t>(Unsigned(word, UINTPTR_MAX, "stream")));
}

// The number after h is the position in handles_, in decimal or 0x form. Unregistering leaves the
// entry in place, so h0 still yields the same pointer afterwards and can be passed to the runtime
// again.
void* Driver::Handle(const std::string& word) const {
  if (word == "null") return nullptr;
  uint64_t index = 0;
  if (word.size() < 2 || word[0] != 'h' || !ParseUnsigned(word.substr(1), &index) ||
      index >= handles_.size()) {
    throw Failure{"unknown handle '" + word + "'"};
  }
  return handles_[index];
}

// d<i> names a device block of `malloc`, m<i> a host block of `mallochost`; an address
// may be given directly.
void* Driver::Block(const std::string& word) const {
  uint64_t index = 0;
  if (word.size() >= 2 && (word[0] == 'd' || word[0] == 'm') &&
      ParseUnsigned(word.substr(1), &index)) {
    // The first letter selects the list, so d1 and m1 are unrelated blocks. An index past the end
    // of the list falls through to the throw; with two device blocks, d2 is refused.
    const std::vector<void*>& list = word[0] == 'd' ? device_ : host_;
    if (index < list.size()) return list[index];
  } else if (ParseUnsigned(word, &index)) {
    // A bare number is used as the address without comparing it to the known blocks.
    return reinterpret_cast<void*>(static_cast<uintptr_t>(index));
  }
  throw Failure{"unknown block '" + word + "'"};
}

void Driver::Register(const std::vector<std::string>& w) {
  if (w.size() < 3) throw Failure{"register needs dev|all and a path"};
  bool all = w[1] == "all";
  if (!all && w[1] != "dev") throw Failure{"register needs dev|all"};
  // Lets the null cases and the normal case below share one choice between the two registration
  // calls.
  auto call = [all](const rtDevBinary_t* bin, void** handle) {
    return all ? rtRegisterAllKernel(bin, handle) : rtDevBinaryRegister(bin, handle);
  };
  if (w[2] == "null-bin" || w[2] == "null-handle") {
    Expect(w, 3, 3);
    // A well-formed record over the first stub's 8 bytes, so that in the null-handle case the
    // handle pointer is the argument that is null. No file is read for either word.
    rtDevBinary_t record = {kDefaultMagic, 0, &g_stubs[0], sizeof(g_stubs[0])};
    void* handle = nullptr;
    rtError_t rc = w[2] == "null-bin" ? call(nullptr, &handle) : call(&record, nullptr);
    Print("register rc=%d", rc);
    return;
  }
  uint32_t magic = kDefaultMagic;
  uint32_t version = 0;
  for (size_t i = 3; i < w.size(); ++i) {
    if (w[i].rfind("magic=", 0) == 0) {
      magic = static_cast<uint32_t>(Unsigned(w[i].substr(6), UINT32_MAX, "magic"));
    } else if (w[i].rfind("version=", 0) == 0) {
      version = static_cast<uint32_t>(Unsigned(w[i].substr(8), UINT32_MAX, "version"));
    } else {
      throw Failure{"unknown register option '" + w[i] + "'"};
    }
  }
  Registered* r = new Registered();
  // Stored before the file is read, so that the destructor releases r even if ReadFile throws.
  registered_.push_back(r);
  ReadFile(w[2], r);
  r->record = rtDevBinary_t{magic, version, r->data, r->length};
  // A second copy of the file's bytes, taken before the call, is what shows afterwards whether the
  // runtime wrote into the buffer it was given.
  std::vector<unsigned char> copy(static_cast<unsigned char*>(r->data),
                                  static_cast<unsigned char*>(r->data) + r->length);
  const rtDevBinary_t expected = r->record;
  void* handle = nullptr;
  rtError_t rc = call(&r->record, &handle);
  // The length test keeps memcmp from getting the possibly null data() of an empty vector.
  bool intact = memcmp(&expected, &r->record, sizeof(expected)) == 0 &&
                (r->length == 0 || memcmp(copy.data(), r->data, r->length) == 0);
  // A failed registration takes no number: if the first one fails and the second succeeds, the
  // second is h0.
  if (rc != RT_ERROR_NONE) {
    Print("register rc=%d intact=%d", rc, intact ? 1 : 0);
    return;
  }
  handles_.push_back(handle);
  Print("register rc=%d handle=h%zu ptr=0x%" PRIxPTR " intact=%d", rc, handles_.size() - 1,
        Addr(handle), intact ? 1 : 0);
}

void Driver::ReadFile(const std::string& path, Registered* r) {
  FILE* in = fopen(path.c_str(), "rb");
  if (in == nullptr) throw Failure{"cannot open '" + path + "': " + strerror(errno)};
  std::vector<unsigned char> bytes;
  unsigned char buffer[65536];
  size_t n;
  // fread returns 0 at the end of the file and on an error alike, so ferror has to tell them
  // apart, and it must be asked before fclose ends the stream.
  while ((n = fread(buffer, 1, sizeof(buffer), in)) > 0)
    bytes.insert(bytes.end(), buffer, buffer + n);
  bool failed = ferror(in) != 0;
  fclose(in);
  if (failed) throw Failure{"cannot read '" + path + "'"};
  r->length = bytes.size();
  // malloc(0) may return null, which would look like exhausted memory; an empty file therefore
  // gets one byte while length stays 0.
  r->data = malloc(bytes.empty() ? 1 : bytes.size());
  if (r->data == nullptr) throw Failure{"out of memory"};
  if (!bytes.empty()) memcpy(r->data, bytes.data(), bytes.size());
}

void Driver::Allocate(const std::vector<std::string>& w) {
  Expect(w, 2, 2);
  uint64_t size = Unsigned(w[1], UINT64_MAX, "size");
  void* p = nullptr;
  bool device = w[0] == "malloc";
  rtError_t rc = device ? rtMalloc(&p, size, 2, 33) : rtMallocHost(&p, size, 33);
  if (rc != RT_ERROR_NONE) {
    Print("%s rc=%d", w[0].c_str(), rc);
    return;
  }
  std::vector<void*>& list = device ? device_ : host_;
  // Entries stay after a free, so later blocks keep their numbers and d0 can be freed a second
  // time to see what the runtime answers.
  list.push_back(p);
  Print("%s rc=%d block=%c%zu ptr=0x%" PRIxPTR, w[0].c_str(), rc, device ? 'd' : 'm',
        list.size() - 1, Addr(p));
}

void Driver::Release(const std::vector<std::string>& w) {
  Expect(w, 2, 2);
  void* p = Block(w[1]);
  // The verb alone picks the runtime call; the block's letter is not compared with it, so "free
  // m0" hands a host address to rtFree.
  Print("%s rc=%d", w[0].c_str(), w[0] == "free" ? rtFree(p) : rtFreeHost(p));
}

// read BLOCK OFFSET COUNT: copies device bytes back and prints them as hex.
void Driver::Read(const std::vector<std::string>& w) {
  Expect(w, 4, 4);
  unsigned char* p = static_cast<unsigned char*>(Block(w[1]));
  uint64_t offset = Unsigned(w[2], UINT32_MAX, "offset");
  // At most 1 MiB, which prints as about two million digits.
  uint64_t count = Unsigned(w[3], 1 << 20, "count");
  // Bytes the copy leaves unwritten keep a pattern that shows them.
  std::vector<unsigned char> host(count == 0 ? 1 : count, 0xee);
  rtError_t rc = rtMemcpy(host.data(), count, p + offset, count, 2);
  std::string hex;
  static const char kDigits[] = "0123456789abcdef";
  // The loop condition includes rc, so a failed copy prints an empty bytes= instead of the fill
  // pattern. A byte 0x3a gives '3' from its high half, then 'a' from its low half.
  for (uint64_t i = 0; rc == RT_ERROR_NONE && i < count; ++i) {
    hex.push_back(kDigits[host[i] >> 4]);
    hex.push_back(kDigits[host[i] & 0xf]);
  }
  Print("read rc=%d bytes=%s", rc, hex.c_str());
}

}  // namespace driver
}  // namespace tuskel
