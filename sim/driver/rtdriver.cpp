// tuskel-rtdriver: a scriptable application over the device runtime. Every command-line
// argument is one command; each prints one result line. The command language is described
// in sim/README.md.
#include <dirent.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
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

#include "runtime/rt_api.h"

namespace {

constexpr uint32_t kDefaultMagic = 0x43554245;
constexpr uint32_t kNullArgsSize = 24;

// Stub functions are only addresses to the runtime: element STUB of this array.
uint64_t g_stubs[256];

struct Registered {
  void* data = nullptr;
  uint64_t length = 0;
  rtDevBinary_t record = {};
};

struct Failure {
  std::string text;
};

uintptr_t Addr(const void* p) { return reinterpret_cast<uintptr_t>(p); }

// Decimal, or hexadecimal after "0x"; the whole word must be a number.
bool ParseUnsigned(const std::string& word, uint64_t* value) {
  if (word.empty() || word[0] == '-' || word[0] == '+' || word[0] == ' ') return false;
  int base = 10;
  const char* start = word.c_str();
  if (word.size() > 2 && word[0] == '0' && (word[1] == 'x' || word[1] == 'X')) {
    base = 16;
    start += 2;
    if (*start == '-' || *start == '+' || *start == ' ') return false;
  }
  char* end = nullptr;
  errno = 0;
  unsigned long long n = strtoull(start, &end, base);
  if (errno != 0 || end == start || *end != '\0') return false;
  *value = n;
  return true;
}

uint64_t Unsigned(const std::string& word, uint64_t max, const char* what) {
  uint64_t value = 0;
  if (!ParseUnsigned(word, &value) || value > max) {
    throw Failure{std::string("bad ") + what + " '" + word + "'"};
  }
  return value;
}

int64_t Signed(const std::string& word, int64_t min, int64_t max, const char* what) {
  bool negative = !word.empty() && word[0] == '-';
  uint64_t magnitude = 0;
  if (!ParseUnsigned(negative ? word.substr(1) : word, &magnitude) ||
      magnitude > static_cast<uint64_t>(INT64_MAX)) {
    throw Failure{std::string("bad ") + what + " '" + word + "'"};
  }
  int64_t value = negative ? -static_cast<int64_t>(magnitude) : static_cast<int64_t>(magnitude);
  if (value < min || value > max) throw Failure{std::string("bad ") + what + " '" + word + "'"};
  return value;
}

std::vector<std::string> Split(const std::string& text) {
  std::vector<std::string> words;
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && text[i] == ' ') ++i;
    size_t start = i;
    while (i < text.size() && text[i] != ' ') ++i;
    if (i > start) words.push_back(text.substr(start, i - start));
  }
  return words;
}

// Set in a child of `fork`, so that its lines can be told from the parent's.
const char* g_line_prefix = "";

// A kernel name as given, or, after "hex:", the bytes of its hexadecimal digits, so
// that names can hold blanks and control characters.
std::string Name(const std::string& word) {
  if (word.rfind("hex:", 0) != 0) return word;
  const std::string digits = word.substr(4);
  if (digits.empty() || digits.size() % 2 != 0) throw Failure{"bad hex name '" + word + "'"};
  std::string name;
  for (size_t i = 0; i < digits.size(); i += 2) {
    uint64_t byte = 0;
    if (!ParseUnsigned("0x" + digits.substr(i, 2), &byte) || byte == 0) {
      throw Failure{"bad hex name '" + word + "'"};
    }
    name.push_back(static_cast<char>(byte));
  }
  return name;
}

void Print(const char* format, ...) __attribute__((format(printf, 1, 2)));
void Print(const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  fputs(g_line_prefix, stdout);
  vprintf(format, ap);
  va_end(ap);
  putchar('\n');
  fflush(stdout);
}

// An argument block of `size` bytes, byte i = (i * 7 + 3) & 0xff.
struct ArgsBlock {
  explicit ArgsBlock(uint32_t n) : size(n), data(malloc(n == 0 ? 1 : n)) {
    if (data == nullptr) throw Failure{"out of memory"};
    for (uint32_t i = 0; i < n; ++i) Bytes()[i] = static_cast<unsigned char>((i * 7 + 3) & 0xff);
  }
  ~ArgsBlock() { free(data); }
  ArgsBlock(const ArgsBlock&) = delete;
  ArgsBlock& operator=(const ArgsBlock&) = delete;
  unsigned char* Bytes() const { return static_cast<unsigned char*>(data); }
  void PutAddress(uint64_t offset, uint64_t address) {
    if (offset + 8 > size) throw Failure{"buf= does not fit the block"};
    memcpy(Bytes() + offset, &address, sizeof(address));
    for (uint64_t i = 0; i < 8; ++i) {
      // Kept as the expected pattern from now on so that args_intact still means "unchanged".
      pattern_override.push_back(static_cast<unsigned char>(address >> (8 * i)));
    }
    override_offset = offset;
  }
  bool IntactWithOverride() const {
    for (uint32_t i = 0; i < size; ++i) {
      unsigned char expected = static_cast<unsigned char>((i * 7 + 3) & 0xff);
      if (!pattern_override.empty() && i >= override_offset && i < override_offset + 8) {
        expected = pattern_override[i - override_offset];
      }
      if (Bytes()[i] != expected) return false;
    }
    return true;
  }
  uint32_t size;
  void* data;
  std::vector<unsigned char> pattern_override;
  uint64_t override_offset = 0;
};

class Driver {
 public:
  ~Driver() {
    for (Registered* r : registered_) {
      free(r->data);
      delete r;
    }
  }

  void Run(const std::string& command) {
    std::vector<std::string> w = Split(command);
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
      Print("fork child=%s", Fork(Rest(command, 1)).c_str());
    } else if (verb == "fork_during_sync") {
      ForkDuringSync(command, w);
    } else if (verb == "ignore_sigchld") {
      Expect(w, 1, 1);
      Print("ignore_sigchld rc=%d", signal(SIGCHLD, SIG_IGN) == SIG_ERR ? -1 : 0);
    } else if (verb == "chdir") {
      Expect(w, 2, 2);
      Print("chdir rc=%d", chdir(w[1].c_str()) == 0 ? 0 : -errno);
    } else if (verb == "sleep") {
      Expect(w, 2, 2);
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

 private:
  static void Expect(const std::vector<std::string>& w, size_t min, size_t max) {
    if (w.size() < min || w.size() > max) throw Failure{"wrong number of words in '" + w[0] + "'"};
  }

  static const void* Stub(const std::string& word) { return &g_stubs[Unsigned(word, 255, "stub")]; }

  static rtStream_t Stream(const std::string& word) {
    return reinterpret_cast<rtStream_t>(
        static_cast<uintptr_t>(Unsigned(word, UINTPTR_MAX, "stream")));
  }

  void* Handle(const std::string& word) const {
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
  void* Block(const std::string& word) const {
    uint64_t index = 0;
    if (word.size() >= 2 && (word[0] == 'd' || word[0] == 'm') &&
        ParseUnsigned(word.substr(1), &index)) {
      const std::vector<void*>& list = word[0] == 'd' ? device_ : host_;
      if (index < list.size()) return list[index];
    } else if (ParseUnsigned(word, &index)) {
      return reinterpret_cast<void*>(static_cast<uintptr_t>(index));
    }
    throw Failure{"unknown block '" + word + "'"};
  }

  void Register(const std::vector<std::string>& w) {
    if (w.size() < 3) throw Failure{"register needs dev|all and a path"};
    bool all = w[1] == "all";
    if (!all && w[1] != "dev") throw Failure{"register needs dev|all"};
    auto call = [all](const rtDevBinary_t* bin, void** handle) {
      return all ? rtRegisterAllKernel(bin, handle) : rtDevBinaryRegister(bin, handle);
    };
    if (w[2] == "null-bin" || w[2] == "null-handle") {
      Expect(w, 3, 3);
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
    registered_.push_back(r);
    ReadFile(w[2], r);
    r->record = rtDevBinary_t{magic, version, r->data, r->length};
    std::vector<unsigned char> copy(static_cast<unsigned char*>(r->data),
                                    static_cast<unsigned char*>(r->data) + r->length);
    const rtDevBinary_t expected = r->record;
    void* handle = nullptr;
    rtError_t rc = call(&r->record, &handle);
    bool intact = memcmp(&expected, &r->record, sizeof(expected)) == 0 &&
                  (r->length == 0 || memcmp(copy.data(), r->data, r->length) == 0);
    if (rc != RT_ERROR_NONE) {
      Print("register rc=%d intact=%d", rc, intact ? 1 : 0);
      return;
    }
    handles_.push_back(handle);
    Print("register rc=%d handle=h%zu ptr=0x%" PRIxPTR " intact=%d", rc, handles_.size() - 1,
          Addr(handle), intact ? 1 : 0);
  }

  static void ReadFile(const std::string& path, Registered* r) {
    FILE* in = fopen(path.c_str(), "rb");
    if (in == nullptr) throw Failure{"cannot open '" + path + "': " + strerror(errno)};
    std::vector<unsigned char> bytes;
    unsigned char buffer[65536];
    size_t n;
    while ((n = fread(buffer, 1, sizeof(buffer), in)) > 0)
      bytes.insert(bytes.end(), buffer, buffer + n);
    bool failed = ferror(in) != 0;
    fclose(in);
    if (failed) throw Failure{"cannot read '" + path + "'"};
    r->length = bytes.size();
    r->data = malloc(bytes.empty() ? 1 : bytes.size());
    if (r->data == nullptr) throw Failure{"out of memory"};
    if (!bytes.empty()) memcpy(r->data, bytes.data(), bytes.size());
  }

  // Optional trailing words of the launch commands: tiling=A,D, buf=d<i>, dim=N (the
  // blockDim, 1 unless given) and (records only) nullargs, a record whose args is null
  // while argsSize keeps SIZE.
  struct LaunchOptions {
    bool null_args = false;
    bool tiling = false;
    uint16_t addr_offset = 0;
    uint16_t data_offset = 0;
    bool has_buffer = false;
    void* buffer = nullptr;
    uint32_t block_dim = 1;
  };

  LaunchOptions Options(const std::vector<std::string>& w, size_t first,
                        bool tiling_allowed) const {
    LaunchOptions o;
    for (size_t i = first; i < w.size(); ++i) {
      if (tiling_allowed && w[i].rfind("tiling=", 0) == 0) {
        std::string offsets = w[i].substr(7);
        size_t comma = offsets.find(',');
        if (comma == std::string::npos) throw Failure{"tiling needs A,D"};
        o.tiling = true;
        o.addr_offset = static_cast<uint16_t>(
            Unsigned(offsets.substr(0, comma), UINT16_MAX, "tiling address offset"));
        o.data_offset = static_cast<uint16_t>(
            Unsigned(offsets.substr(comma + 1), UINT16_MAX, "tiling data offset"));
      } else if (tiling_allowed && w[i] == "nullargs") {
        o.null_args = true;
      } else if (w[i].rfind("buf=", 0) == 0) {
        o.has_buffer = true;
        o.buffer = Block(w[i].substr(4));
      } else if (w[i].rfind("dim=", 0) == 0) {
        o.block_dim = static_cast<uint32_t>(Unsigned(w[i].substr(4), UINT32_MAX, "blockDim"));
      } else {
        throw Failure{"unknown launch option '" + w[i] + "'"};
      }
    }
    return o;
  }

  void Launch(const std::vector<std::string>& w) {
    Expect(w, 4, 6);
    const void* stub = Stub(w[1]);
    rtStream_t stream = Stream(w[2]);
    LaunchOptions o = Options(w, 4, false);
    if (w[3] == "null") {
      if (o.has_buffer) throw Failure{"buf= needs an argument block"};
      rtError_t rc = rtKernelLaunch(stub, o.block_dim, nullptr, kNullArgsSize, nullptr, stream);
      Print("launch rc=%d args_intact=1", rc);
      return;
    }
    ArgsBlock block(static_cast<uint32_t>(Unsigned(w[3], UINT32_MAX, "size")));
    if (o.has_buffer) {
      if (block.size < 8) throw Failure{"buf= does not fit the block"};
      block.PutAddress(block.size - 8, Addr(o.buffer));
    }
    rtError_t rc = rtKernelLaunch(stub, o.block_dim, block.data, block.size, nullptr, stream);
    Print("launch rc=%d args_intact=%d", rc, block.IntactWithOverride() ? 1 : 0);
  }

  void LaunchRecord(const std::vector<std::string>& w) {
    bool by_handle = w[0] == "launch_handle";
    size_t fixed = by_handle ? 5 : 4;
    Expect(w, fixed, fixed + 4);
    void* handle = nullptr;
    const void* stub = nullptr;
    uint64_t key = 0;
    size_t at = 1;
    if (by_handle) {
      handle = Handle(w[at++]);
      key = Unsigned(w[at++], UINT64_MAX, "tiling key");
    } else {
      stub = Stub(w[at++]);
    }
    rtStream_t stream = Stream(w[at++]);
    const std::string& size_word = w[at++];
    LaunchOptions o = Options(w, at, true);
    auto call = [&](rtArgsEx_t* record) {
      return by_handle
                 ? rtKernelLaunchWithHandleV2(handle, key, o.block_dim, record, nullptr, stream,
                                              nullptr)
                 : rtKernelLaunchWithFlagV2(stub, o.block_dim, record, nullptr, stream, 0, nullptr);
    };
    if (size_word == "null") {
      if (o.tiling || o.has_buffer || o.null_args) {
        throw Failure{"options need an argument block"};
      }
      Print("%s rc=%d record_restored=1 args_intact=1", w[0].c_str(), call(nullptr));
      return;
    }
    ArgsBlock block(static_cast<uint32_t>(Unsigned(size_word, UINT32_MAX, "size")));
    rtArgsEx_t record;
    // Fields the caller never touches hold a recognisable pattern.
    memset(&record, 0x5c, sizeof(record));
    record.args = o.null_args ? nullptr : block.data;
    record.argsSize = block.size;
    record.hasTiling = o.tiling ? 1 : 0;
    record.tilingAddrOffset = o.tiling ? o.addr_offset : 0;
    record.tilingDataOffset = o.tiling ? o.data_offset : 0;
    if (o.has_buffer) {
      uint64_t offset = o.tiling ? static_cast<uint64_t>(o.addr_offset) + 8
                                 : (block.size >= 8 ? block.size - 8 : UINT64_MAX);
      if (offset == UINT64_MAX) throw Failure{"buf= does not fit the block"};
      block.PutAddress(offset, Addr(o.buffer));
    }
    const rtArgsEx_t before = record;
    rtError_t rc = call(&record);
    bool restored = memcmp(&before, &record, sizeof(record)) == 0;
    Print("%s rc=%d record_restored=%d args_intact=%d", w[0].c_str(), rc, restored ? 1 : 0,
          block.IntactWithOverride() ? 1 : 0);
  }

  static void Concurrent(const std::vector<std::string>& w) {
    Expect(w, 5, 5);
    uint64_t threads = Unsigned(w[1], 1024, "thread count");
    uint64_t launches = Unsigned(w[2], 100000000, "launch count");
    const void* stub = Stub(w[3]);
    uint64_t sync_every = Unsigned(w[4], UINT64_MAX, "sync interval");
    std::atomic<uint64_t> errors{0};
    std::vector<std::thread> pool;
    for (uint64_t t = 0; t < threads; ++t) {
      pool.emplace_back([t, launches, stub, sync_every, &errors] {
        rtStream_t own = reinterpret_cast<rtStream_t>(static_cast<uintptr_t>(1000 + t));
        rtStream_t shared = reinterpret_cast<rtStream_t>(static_cast<uintptr_t>(999));
        unsigned char args[16];
        for (unsigned i = 0; i < sizeof(args); ++i)
          args[i] = static_cast<unsigned char>((i * 7 + 3) & 0xff);
        for (uint64_t i = 0; i < launches; ++i) {
          rtStream_t stream = i % 2 == 0 ? own : shared;
          if (rtKernelLaunch(stub, 1, args, sizeof(args), nullptr, stream) != RT_ERROR_NONE)
            ++errors;
          if (sync_every != 0 && (i + 1) % sync_every == 0 &&
              rtStreamSynchronize(own) != RT_ERROR_NONE) {
            ++errors;
          }
        }
      });
    }
    for (std::thread& thread : pool) thread.join();
    if (rtDeviceSynchronize() != RT_ERROR_NONE) ++errors;
    Print("concurrent launches=%" PRIu64 " errors=%" PRIu64, threads * launches, errors.load());
  }

  // exit_race THREADS STUB LAUNCHES ROUNDS: every thread launches LAUNCHES times on its
  // own stream and synchronises it, round after round, without end; once ROUNDS rounds
  // are done in all, the process ends with exit() while they go on.
  static void ExitRace(const std::vector<std::string>& w) {
    Expect(w, 5, 5);
    const uint64_t threads = Unsigned(w[1], 1024, "thread count");
    const void* stub = Stub(w[2]);
    const uint64_t launches = Unsigned(w[3], 1000000, "launch count");
    const uint64_t wanted_rounds = Unsigned(w[4], UINT32_MAX, "round count");
    static std::atomic<uint64_t> rounds{0};
    for (uint64_t t = 0; t < threads; ++t) {
      std::thread([t, stub, launches] {
        rtStream_t own = reinterpret_cast<rtStream_t>(static_cast<uintptr_t>(1000 + t));
        unsigned char args[16];
        for (unsigned i = 0; i < sizeof(args); ++i)
          args[i] = static_cast<unsigned char>((i * 7 + 3) & 0xff);
        for (;;) {
          for (uint64_t i = 0; i < launches; ++i) {
            (void)rtKernelLaunch(stub, 1, args, sizeof(args), nullptr, own);
          }
          (void)rtStreamSynchronize(own);
          ++rounds;
        }
      }).detach();
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (rounds.load() < wanted_rounds && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    Print("exit_race threads=%" PRIu64 " rounds=%" PRIu64, threads, rounds.load());
    exit(0);
  }

  // The text of a command after its first `words` words.
  static std::string Rest(const std::string& command, size_t words) {
    size_t at = 0;
    for (size_t n = 0; n < words; ++n) {
      at = command.find_first_not_of(' ', at);
      at = at == std::string::npos ? command.size() : command.find(' ', at);
      if (at == std::string::npos) return "";
    }
    return command.substr(std::min(command.size(), at + 1));
  }

  // Forks; the child runs the ";"-separated commands, its lines prefixed "child ", and
  // ends with exit(). The parent waits for it, at most kChildSeconds, then kills it.
  std::string Fork(const std::string& child_commands) {
    std::vector<std::string> commands;
    size_t start = 0;
    while (start <= child_commands.size()) {
      const size_t end = std::min(child_commands.find(';', start), child_commands.size());
      if (end > start) commands.push_back(child_commands.substr(start, end - start));
      start = end + 1;
    }
    fflush(stdout);
    const pid_t pid = fork();
    if (pid < 0) throw Failure{std::string("fork failed: ") + strerror(errno)};
    if (pid == 0) {
      g_line_prefix = "child ";
      int code = 0;
      try {
        for (const std::string& command : commands) Run(command);
      } catch (const Failure& failure) {
        Print("error %s", failure.text.c_str());
        code = 2;
      }
      exit(code);
    }
    constexpr int kChildSeconds = 10;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(kChildSeconds);
    int status = 0;
    for (;;) {
      const pid_t done = waitpid(pid, &status, WNOHANG);
      if (done == pid) break;
      if (done < 0) return std::string("lost:") + strerror(errno);
      if (std::chrono::steady_clock::now() >= deadline) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        return "timeout";
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (WIFEXITED(status)) return "exit:" + std::to_string(WEXITSTATUS(status));
    return "signal:" + std::to_string(WIFSIGNALED(status) ? WTERMSIG(status) : 0);
  }

  static size_t Entries(const std::string& dir) {
    DIR* d = opendir(dir.c_str());
    if (d == nullptr) throw Failure{"cannot read directory '" + dir + "'"};
    size_t n = 0;
    while (const dirent* entry = readdir(d)) {
      if (strcmp(entry->d_name, ".") != 0 && strcmp(entry->d_name, "..") != 0) ++n;
    }
    closedir(d);
    return n;
  }

  // fork_during_sync STREAM DIR CHILD_COMMANDS: another thread synchronises STREAM; as
  // soon as a new entry shows in DIR (the first file the synchronisation writes), this
  // thread forks as `fork` does.
  void ForkDuringSync(const std::string& command, const std::vector<std::string>& w) {
    Expect(w, 3, SIZE_MAX);
    rtStream_t stream = Stream(w[1]);
    const std::string& dir = w[2];
    const size_t before = Entries(dir);
    static std::atomic<bool> synced;
    static rtError_t rc;
    synced = false;
    // Detached: the child has no such thread to join.
    std::thread([stream] {
      rc = rtStreamSynchronize(stream);
      synced = true;
    }).detach();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!synced.load() && Entries(dir) == before &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    const bool in_sync = !synced.load();
    const std::string child = Fork(Rest(command, 3));
    while (!synced.load()) std::this_thread::sleep_for(std::chrono::microseconds(100));
    Print("fork_during_sync rc=%d in_sync=%d child=%s", rc, in_sync ? 1 : 0, child.c_str());
  }

  void Allocate(const std::vector<std::string>& w) {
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
    list.push_back(p);
    Print("%s rc=%d block=%c%zu ptr=0x%" PRIxPTR, w[0].c_str(), rc, device ? 'd' : 'm',
          list.size() - 1, Addr(p));
  }

  void Release(const std::vector<std::string>& w) {
    Expect(w, 2, 2);
    void* p = Block(w[1]);
    Print("%s rc=%d", w[0].c_str(), w[0] == "free" ? rtFree(p) : rtFreeHost(p));
  }

  // read BLOCK OFFSET COUNT: copies device bytes back and prints them as hex.
  void Read(const std::vector<std::string>& w) {
    Expect(w, 4, 4);
    unsigned char* p = static_cast<unsigned char*>(Block(w[1]));
    uint64_t offset = Unsigned(w[2], UINT32_MAX, "offset");
    uint64_t count = Unsigned(w[3], 1 << 20, "count");
    std::vector<unsigned char> host(count == 0 ? 1 : count);
    rtError_t rc = rtMemcpy(host.data(), count, p + offset, count, 2);
    std::string hex;
    static const char kDigits[] = "0123456789abcdef";
    for (uint64_t i = 0; rc == RT_ERROR_NONE && i < count; ++i) {
      hex.push_back(kDigits[host[i] >> 4]);
      hex.push_back(kDigits[host[i] & 0xf]);
    }
    Print("read rc=%d bytes=%s", rc, hex.c_str());
  }

  std::vector<Registered*> registered_;
  std::vector<void*> handles_;
  std::vector<void*> device_;
  std::vector<void*> host_;
};

}  // namespace

int main(int argc, char** argv) {
  Driver driver;
  for (int i = 1; i < argc; ++i) {
    try {
      driver.Run(argv[i]);
    } catch (const Failure& failure) {
      Print("error %s", failure.text.c_str());
      return 2;
    }
  }
  return 0;
}
