// Simulated device runtime: the ten launch/registration/synchronisation entry points and
// the six memory operations, with "device" memory taken from the host heap. Everything is
// serialised on one mutex; the state object is never destroyed so that calls made from
// other libraries' destructors still find it.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "runtime/rt_api.h"

namespace {

constexpr rtError_t kErrorInvalidValue = 107000;
constexpr rtError_t kErrorInvalidHandle = 107001;
constexpr rtError_t kErrorMemoryAllocation = 207001;

constexpr uint64_t kCounterBufferSize = 16777216;
constexpr size_t kCounterWords = 64;
constexpr char kCounterMagic[8] = {'S', 'I', 'M', 'C', 'N', 'T', 'R', '1'};
constexpr char kInstrumentedTrailer[] = "\nTUSKEL-STANDIN-INSTRUMENTED\n";
constexpr unsigned char kFreshDevicePattern = 0xa5;
constexpr uintptr_t kHandleBase = 0x51000000;
constexpr uintptr_t kHandleStride = 0x100;

enum Function {
  kDevBinaryRegister,
  kDevBinaryUnRegister,
  kFunctionRegister,
  kRegisterAllKernel,
  kKernelLaunch,
  kKernelLaunchWithHandleV2,
  kKernelLaunchWithFlagV2,
  kStreamSynchronize,
  kStreamSynchronizeWithTimeout,
  kDeviceSynchronize,
  kMalloc,
  kMemset,
  kMallocHost,
  kMemcpy,
  kFree,
  kFreeHost,
  kFunctionCount
};

constexpr const char* kFunctionNames[kFunctionCount] = {"rtDevBinaryRegister",
                                                        "rtDevBinaryUnRegister",
                                                        "rtFunctionRegister",
                                                        "rtRegisterAllKernel",
                                                        "rtKernelLaunch",
                                                        "rtKernelLaunchWithHandleV2",
                                                        "rtKernelLaunchWithFlagV2",
                                                        "rtStreamSynchronize",
                                                        "rtStreamSynchronizeWithTimeout",
                                                        "rtDeviceSynchronize",
                                                        "rtMalloc",
                                                        "rtMemset",
                                                        "rtMallocHost",
                                                        "rtMemcpy",
                                                        "rtFree",
                                                        "rtFreeHost"};

struct FailRule {
  uint64_t call = 0;  // 0 = every call
  rtError_t code = 0;
};

struct DeviceBlock {
  uint64_t size = 0;
  // Bytes from here to the end are known to be zero; only tracked in the cheap mode,
  // where clearing skips what is known to be clear already.
  uint64_t clean_from = 0;
};

struct Binary {
  const void* data = nullptr;
  uint64_t length = 0;
  uint64_t checksum = 0;
};

struct Counters {
  uint64_t device_allocs = 0;
  uint64_t device_frees = 0;
  uint64_t double_frees = 0;
  uint64_t unknown_frees = 0;
  uint64_t host_allocs = 0;
  uint64_t host_frees = 0;
  uint64_t host_double_frees = 0;
  uint64_t host_unknown_frees = 0;
  uint64_t host_max_alive = 0;
  uint64_t invalid_device_accesses = 0;
  uint64_t launches = 0;
  uint64_t counter_launches = 0;
  uint64_t registrations = 0;
  uint64_t unregistrations = 0;
  uint64_t changed_binaries = 0;
};

class State {
 public:
  State() {
    const char* trace = getenv("TUSKEL_SIM_TRACE");
    if (trace != nullptr && *trace != '\0') {
      trace_fd_ = open(trace, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    }
    const char* report = getenv("TUSKEL_SIM_REPORT");
    if (report != nullptr) report_path_ = report;
    const char* reuse = getenv("TUSKEL_SIM_REUSE_HANDLES");
    reuse_handles_ = reuse != nullptr && strcmp(reuse, "1") == 0;
    const char* cheap = getenv("TUSKEL_SIM_CHEAP_DEVICE");
    cheap_device_ = cheap != nullptr && strcmp(cheap, "1") == 0;
    const char* fail = getenv("TUSKEL_SIM_FAIL");
    if (fail != nullptr) ParseFailRules(fail);
  }

  std::mutex mutex;

  // Counts the call and answers whether an injected failure replaces it.
  bool Injected(Function f, rtError_t* code) {
    uint64_t call = ++calls_[f];
    for (const FailRule& rule : fail_rules_[f]) {
      if (rule.call == 0 || rule.call == call) {
        *code = rule.code;
        return true;
      }
    }
    return false;
  }

  void Trace(const char* format, ...) __attribute__((format(printf, 2, 3))) {
    if (trace_fd_ < 0) return;
    va_list ap;
    va_start(ap, format);
    char stack_buffer[512];
    va_list copy;
    va_copy(copy, ap);
    int n = vsnprintf(stack_buffer, sizeof(stack_buffer), format, copy);
    va_end(copy);
    if (n < 0) {
      va_end(ap);
      return;
    }
    std::string line;
    if (static_cast<size_t>(n) < sizeof(stack_buffer)) {
      line.assign(stack_buffer, static_cast<size_t>(n));
    } else {
      line.resize(static_cast<size_t>(n) + 1);
      vsnprintf(&line[0], line.size(), format, ap);
      line.resize(static_cast<size_t>(n));
    }
    va_end(ap);
    line.push_back('\n');
    WriteAll(trace_fd_, line);
  }

  void WriteReport() {
    if (report_path_.empty()) return;
    FILE* out = fopen(report_path_.c_str(), "w");
    if (out == nullptr) return;
    const Counters& c = counters;
    uint64_t device_bytes = 0;
    for (const auto& entry : device_blocks) device_bytes += entry.second.size;
    fprintf(out, "device_allocs=%" PRIu64 "\n", c.device_allocs);
    fprintf(out, "device_frees=%" PRIu64 "\n", c.device_frees);
    fprintf(out, "device_outstanding=%zu\n", device_blocks.size());
    fprintf(out, "device_outstanding_bytes=%" PRIu64 "\n", device_bytes);
    fprintf(out, "double_frees=%" PRIu64 "\n", c.double_frees);
    fprintf(out, "unknown_frees=%" PRIu64 "\n", c.unknown_frees);
    fprintf(out, "invalid_device_accesses=%" PRIu64 "\n", c.invalid_device_accesses);
    fprintf(out, "host_allocs=%" PRIu64 "\n", c.host_allocs);
    fprintf(out, "host_frees=%" PRIu64 "\n", c.host_frees);
    fprintf(out, "host_outstanding=%zu\n", host_blocks.size());
    fprintf(out, "host_max_alive=%" PRIu64 "\n", c.host_max_alive);
    fprintf(out, "host_double_frees=%" PRIu64 "\n", c.host_double_frees);
    fprintf(out, "host_unknown_frees=%" PRIu64 "\n", c.host_unknown_frees);
    fprintf(out, "launches=%" PRIu64 "\n", c.launches);
    fprintf(out, "counter_launches=%" PRIu64 "\n", c.counter_launches);
    fprintf(out, "registrations=%" PRIu64 "\n", c.registrations);
    fprintf(out, "unregistrations=%" PRIu64 "\n", c.unregistrations);
    fprintf(out, "binaries_outstanding=%zu\n", binaries.size());
    fprintf(out, "changed_binaries=%" PRIu64 "\n", c.changed_binaries);
    fclose(out);
  }

  // Device memory.
  std::map<uintptr_t, DeviceBlock> device_blocks;
  std::set<uintptr_t> freed_device;  // freed and not handed out again
  // Cheap mode: freed blocks by size, each with its clear state, for the next rtMalloc.
  std::multimap<uint64_t, std::pair<uintptr_t, uint64_t>> device_pool;
  std::set<uintptr_t> host_blocks;
  std::set<uintptr_t> freed_host;

  // Registrations.
  std::map<uintptr_t, Binary> binaries;  // handle value -> kept binary
  std::set<uintptr_t> free_handle_slots;
  uintptr_t next_handle_slot = 1;

  Counters counters;
  bool exit_reported = false;
  bool cheap_device() const { return cheap_device_; }
  bool reuse_handles() const { return reuse_handles_; }

 private:
  static void WriteAll(int fd, const std::string& data) {
    size_t done = 0;
    while (done < data.size()) {
      ssize_t n = write(fd, data.data() + done, data.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      done += static_cast<size_t>(n);
    }
  }

  void ParseFailRules(const char* text) {
    std::string all(text);
    size_t start = 0;
    while (start <= all.size()) {
      size_t end = all.find(',', start);
      if (end == std::string::npos) end = all.size();
      std::string item = all.substr(start, end - start);
      start = end + 1;
      if (item.empty()) continue;
      if (!ParseFailRule(item)) {
        fprintf(stderr, "tuskel-sim: ignoring malformed TUSKEL_SIM_FAIL entry '%s'\n",
                item.c_str());
      }
    }
  }

  bool ParseFailRule(const std::string& item) {
    size_t first = item.find(':');
    if (first == std::string::npos) return false;
    size_t second = item.find(':', first + 1);
    if (second == std::string::npos) return false;
    std::string name = item.substr(0, first);
    std::string call = item.substr(first + 1, second - first - 1);
    std::string code = item.substr(second + 1);
    int index = -1;
    for (int i = 0; i < kFunctionCount; ++i) {
      if (name == kFunctionNames[i]) index = i;
    }
    if (index < 0 || call.empty() || code.empty()) return false;
    FailRule rule;
    char* end = nullptr;
    if (call != "*") {
      errno = 0;
      unsigned long long n = strtoull(call.c_str(), &end, 10);
      if (errno != 0 || *end != '\0' || n == 0 || call[0] == '-') return false;
      rule.call = n;
    }
    // Decimal, or hexadecimal after "0x"; an optional sign first.
    size_t digits = code[0] == '-' || code[0] == '+' ? 1 : 0;
    bool hex = code.compare(digits, 2, "0x") == 0 || code.compare(digits, 2, "0X") == 0;
    errno = 0;
    long long value = strtoll(code.c_str(), &end, hex ? 16 : 10);
    if (errno != 0 || *end != '\0' || value < INT32_MIN || value > INT32_MAX) return false;
    rule.code = static_cast<rtError_t>(value);
    fail_rules_[index].push_back(rule);
    return true;
  }

  int trace_fd_ = -1;
  std::string report_path_;
  bool reuse_handles_ = false;
  bool cheap_device_ = false;
  uint64_t calls_[kFunctionCount] = {};
  std::vector<FailRule> fail_rules_[kFunctionCount];
};

State& GetState() {
  // Deliberately never destroyed: the report is written by the destructor function below
  // and late callers must still find a working state.
  static State* state = new State();
  return *state;
}

// Holds the runtime's lock for one call. Once the exit report has been written, a call
// made later (from another library's destructor) brings the report up to date.
class CallGuard {
 public:
  explicit CallGuard(State& s) : state_(s), lock_(s.mutex) {}
  ~CallGuard() {
    if (state_.exit_reported) state_.WriteReport();
  }
  CallGuard(const CallGuard&) = delete;
  CallGuard& operator=(const CallGuard&) = delete;

 private:
  State& state_;
  std::lock_guard<std::mutex> lock_;
};

// Written when the library is unloaded or the process exits.
__attribute__((destructor)) void WriteReportAtExit() {
  State& s = GetState();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.WriteReport();
  s.exit_reported = true;
}

uintptr_t Addr(const void* p) { return reinterpret_cast<uintptr_t>(p); }

uint64_t Checksum(const void* data, uint64_t length) {
  const unsigned char* bytes = static_cast<const unsigned char*>(data);
  uint64_t h = 1469598103934665603ULL;
  for (uint64_t i = 0; i < length; ++i) {
    h ^= bytes[i];
    h *= 1099511628211ULL;
  }
  return h;
}

std::string Hex(const void* data, uint64_t length) {
  static const char kDigits[] = "0123456789abcdef";
  const unsigned char* bytes = static_cast<const unsigned char*>(data);
  std::string out;
  out.reserve(static_cast<size_t>(length) * 2);
  for (uint64_t i = 0; i < length; ++i) {
    out.push_back(kDigits[bytes[i] >> 4]);
    out.push_back(kDigits[bytes[i] & 0xf]);
  }
  return out;
}

// Names go into a line of key=value fields: everything outside printable ASCII, blanks
// and backslashes included, is written as \xHH.
std::string Escape(const char* text) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p != 0; ++p) {
    if (*p > 0x20 && *p < 0x7f && *p != '\\') {
      out.push_back(static_cast<char>(*p));
    } else {
      out += "\\x";
      out.push_back(kDigits[*p >> 4]);
      out.push_back(kDigits[*p & 0xf]);
    }
  }
  return out;
}

// A registered binary is used by launches through its handle: its bytes must still be
// the ones registered.
bool BinaryIntact(State& s, const Binary& binary) {
  bool intact = Checksum(binary.data, binary.length) == binary.checksum;
  if (!intact) ++s.counters.changed_binaries;
  return intact;
}

const char* InjectedSuffix(bool injected) { return injected ? " injected=1" : ""; }

// The live device block that holds [p, p + count), or nullptr.
DeviceBlock* FindDeviceRange(State& s, const void* p, uint64_t count, uintptr_t* base) {
  uintptr_t addr = Addr(p);
  auto it = s.device_blocks.upper_bound(addr);
  if (it == s.device_blocks.begin()) return nullptr;
  --it;
  uint64_t offset = addr - it->first;
  if (offset > it->second.size || count > it->second.size - offset) return nullptr;
  if (base != nullptr) *base = it->first;
  return &it->second;
}

bool IsInstrumented(const void* data, uint64_t length) {
  const uint64_t trailer = sizeof(kInstrumentedTrailer) - 1;
  if (length < trailer) return false;
  return memcmp(static_cast<const char*>(data) + (length - trailer), kInstrumentedTrailer,
                trailer) == 0;
}

rtError_t Register(Function f, const rtDevBinary_t* bin, void** handle) {
  State& s = GetState();
  CallGuard guard(s);
  const char* name = kFunctionNames[f];
  rtError_t rc = RT_ERROR_NONE;
  bool injected = s.Injected(f, &rc);
  if (bin == nullptr) {
    if (!injected) rc = kErrorInvalidValue;
    s.Trace("%s rc=%d bin=null%s", name, rc, InjectedSuffix(injected));
    return rc;
  }
  bool instrumented = bin->data != nullptr && IsInstrumented(bin->data, bin->length);
  uintptr_t value = 0;
  if (!injected) {
    if (handle == nullptr || bin->data == nullptr || bin->length == 0) {
      rc = kErrorInvalidValue;
    } else {
      uintptr_t slot;
      if (s.reuse_handles() && !s.free_handle_slots.empty()) {
        slot = *s.free_handle_slots.begin();
        s.free_handle_slots.erase(s.free_handle_slots.begin());
      } else {
        slot = s.next_handle_slot++;
      }
      value = kHandleBase + kHandleStride * slot;
      s.binaries[value] = Binary{bin->data, bin->length, Checksum(bin->data, bin->length)};
      ++s.counters.registrations;
      *handle = reinterpret_cast<void*>(value);
    }
  }
  s.Trace("%s rc=%d handle=0x%" PRIxPTR " magic=0x%" PRIx32 " version=%" PRIu32 " length=%" PRIu64
          " instrumented=%d data=0x%" PRIxPTR "%s",
          name, rc, value, bin->magic, bin->version, bin->length, instrumented ? 1 : 0,
          Addr(bin->data), InjectedSuffix(injected));
  return rc;
}

// Finds the counter buffer named by the 8 bytes at `offset` of the block, if any.
uintptr_t FindCounterBuffer(State& s, const void* args, uint32_t argsSize, uint64_t offset) {
  if (args == nullptr || offset + 8 > argsSize) return 0;
  uint64_t value = 0;
  memcpy(&value, static_cast<const char*>(args) + offset, sizeof(value));
  auto it = s.device_blocks.find(static_cast<uintptr_t>(value));
  if (it == s.device_blocks.end() || it->second.size != kCounterBufferSize) return 0;
  return it->first;
}

void WriteCounters(State& s, uintptr_t buffer, uint64_t sequence, const void* kernel,
                   uint32_t blockDim, rtStream_t stream) {
  unsigned char* out = reinterpret_cast<unsigned char*>(buffer);
  uint64_t words[4 + kCounterWords];
  words[0] = sequence;
  words[1] = Addr(kernel);
  words[2] = blockDim;
  words[3] = Addr(stream);
  for (size_t i = 0; i < kCounterWords; ++i) words[4 + i] = (sequence + 1) * (i + 1);
  memcpy(out, kCounterMagic, sizeof(kCounterMagic));
  // Little-endian regardless of the host, byte by byte.
  size_t pos = sizeof(kCounterMagic);
  for (uint64_t word : words) {
    for (int b = 0; b < 8; ++b) out[pos++] = static_cast<unsigned char>(word >> (8 * b));
  }
  DeviceBlock& block = s.device_blocks[buffer];
  if (block.clean_from < pos) block.clean_from = pos;
  ++s.counters.counter_launches;
}

std::string BufferText(uintptr_t buffer) {
  if (buffer == 0) return "none";
  char text[32];
  snprintf(text, sizeof(text), "0x%" PRIxPTR, buffer);
  return text;
}

// Shared part of the two record launches: validation and the counter buffer.
rtError_t CheckRecord(const rtArgsEx_t* argsInfo) {
  if (argsInfo == nullptr) return kErrorInvalidValue;
  if (argsInfo->args == nullptr && argsInfo->argsSize != 0) return kErrorInvalidValue;
  if (argsInfo->hasTiling != 0 &&
      (static_cast<uint32_t>(argsInfo->tilingAddrOffset) + 8 > argsInfo->argsSize ||
       argsInfo->tilingDataOffset > argsInfo->argsSize)) {
    return kErrorInvalidValue;
  }
  return RT_ERROR_NONE;
}

uint64_t RecordBufferOffset(const rtArgsEx_t* argsInfo) {
  if (argsInfo->hasTiling != 0) return static_cast<uint64_t>(argsInfo->tilingAddrOffset) + 8;
  return argsInfo->argsSize >= 8 ? argsInfo->argsSize - 8 : UINT64_MAX;
}

std::string RecordText(const rtArgsEx_t* argsInfo) {
  if (argsInfo == nullptr) return "argsInfo=null";
  char head[160];
  snprintf(head, sizeof(head),
           "argsSize=%" PRIu32 " hasTiling=%u tilingAddrOffset=%u tilingDataOffset=%u args=",
           argsInfo->argsSize, static_cast<unsigned>(argsInfo->hasTiling),
           static_cast<unsigned>(argsInfo->tilingAddrOffset),
           static_cast<unsigned>(argsInfo->tilingDataOffset));
  std::string text = head;
  text += argsInfo->args == nullptr ? std::string("null") : Hex(argsInfo->args, argsInfo->argsSize);
  return text;
}

rtError_t Synchronize(Function f, rtStream_t stream, const int32_t* timeout) {
  State& s = GetState();
  CallGuard guard(s);
  rtError_t rc = RT_ERROR_NONE;
  bool injected = s.Injected(f, &rc);
  // Launches run to completion inside the launch call, so there is nothing to wait for.
  if (f == kDeviceSynchronize) {
    s.Trace("%s rc=%d%s", kFunctionNames[f], rc, InjectedSuffix(injected));
  } else if (timeout == nullptr) {
    s.Trace("%s rc=%d stream=0x%" PRIxPTR "%s", kFunctionNames[f], rc, Addr(stream),
            InjectedSuffix(injected));
  } else {
    s.Trace("%s rc=%d stream=0x%" PRIxPTR " timeout=%" PRId32 "%s", kFunctionNames[f], rc,
            Addr(stream), *timeout, InjectedSuffix(injected));
  }
  return rc;
}

// A new device block and the offset from which it is known to be zero.
void* NewDeviceBlock(State& s, uint64_t size, uint64_t* clean_from) {
  if (s.cheap_device()) {
    auto it = s.device_pool.find(size);
    if (it != s.device_pool.end()) {
      uintptr_t addr = it->second.first;
      *clean_from = it->second.second;
      s.device_pool.erase(it);
      return reinterpret_cast<void*>(addr);
    }
    *clean_from = 0;
    return calloc(1, static_cast<size_t>(size));
  }
  *clean_from = size;
  void* p = malloc(static_cast<size_t>(size));
  // Fresh device memory is not zero: a missing clear shows in the bytes.
  if (p != nullptr) memset(p, kFreshDevicePattern, static_cast<size_t>(size));
  return p;
}

}  // namespace

extern "C" {

rtError_t rtDevBinaryRegister(const rtDevBinary_t* bin, void** handle) {
  return Register(kDevBinaryRegister, bin, handle);
}

rtError_t rtRegisterAllKernel(const rtDevBinary_t* bin, void** handle) {
  return Register(kRegisterAllKernel, bin, handle);
}

rtError_t rtDevBinaryUnRegister(void* handle) {
  State& s = GetState();
  CallGuard guard(s);
  rtError_t rc = RT_ERROR_NONE;
  bool injected = s.Injected(kDevBinaryUnRegister, &rc);
  if (!injected) {
    // The kept bytes are not read here: the application may release them right before
    // unregistering.
    auto it = s.binaries.find(Addr(handle));
    if (it == s.binaries.end()) {
      rc = kErrorInvalidHandle;
    } else {
      s.binaries.erase(it);
      s.free_handle_slots.insert((Addr(handle) - kHandleBase) / kHandleStride);
      ++s.counters.unregistrations;
    }
  }
  s.Trace("rtDevBinaryUnRegister rc=%d handle=0x%" PRIxPTR "%s", rc, Addr(handle),
          InjectedSuffix(injected));
  return rc;
}

rtError_t rtFunctionRegister(void* binHandle, const void* stubFunc, const char_t* stubName,
                             const void* devFunc, uint32_t funcMode) {
  State& s = GetState();
  CallGuard guard(s);
  rtError_t rc = RT_ERROR_NONE;
  bool injected = s.Injected(kFunctionRegister, &rc);
  if (!injected) {
    auto binary = s.binaries.find(Addr(binHandle));
    if (binary == s.binaries.end()) {
      rc = kErrorInvalidHandle;
    } else if (stubFunc == nullptr || stubName == nullptr) {
      rc = kErrorInvalidValue;
    } else {
      BinaryIntact(s, binary->second);
    }
  }
  s.Trace("rtFunctionRegister rc=%d handle=0x%" PRIxPTR " stub=0x%" PRIxPTR
          " name=%s devFunc=0x%" PRIxPTR " funcMode=%" PRIu32 "%s",
          rc, Addr(binHandle), Addr(stubFunc),
          stubName == nullptr ? "null" : Escape(stubName).c_str(), Addr(devFunc), funcMode,
          InjectedSuffix(injected));
  return rc;
}

rtError_t rtKernelLaunch(const void* stubFunc, uint32_t blockDim, void* args, uint32_t argsSize,
                         rtSmDesc_t* smDesc, rtStream_t stream) {
  (void)smDesc;
  State& s = GetState();
  CallGuard guard(s);
  uint64_t sequence = s.counters.launches++;
  rtError_t rc = RT_ERROR_NONE;
  bool injected = s.Injected(kKernelLaunch, &rc);
  uintptr_t buffer = 0;
  if (!injected) {
    if (stubFunc == nullptr || (args == nullptr && argsSize != 0)) {
      rc = kErrorInvalidValue;
    } else {
      if (argsSize >= 8) buffer = FindCounterBuffer(s, args, argsSize, argsSize - 8);
      if (buffer != 0) WriteCounters(s, buffer, sequence, stubFunc, blockDim, stream);
    }
  }
  std::string hex = args == nullptr ? std::string("null") : Hex(args, argsSize);
  s.Trace("rtKernelLaunch rc=%d seq=%" PRIu64 " stub=0x%" PRIxPTR " blockDim=%" PRIu32
          " stream=0x%" PRIxPTR " argsSize=%" PRIu32 " args=%s buffer=%s%s",
          rc, sequence, Addr(stubFunc), blockDim, Addr(stream), argsSize, hex.c_str(),
          BufferText(buffer).c_str(), InjectedSuffix(injected));
  return rc;
}

rtError_t rtKernelLaunchWithFlagV2(const void* stubFunc, uint32_t blockDim, rtArgsEx_t* argsInfo,
                                   rtSmDesc_t* smDesc, rtStream_t stream, uint32_t flags,
                                   const rtTaskCfgInfo_t* cfgInfo) {
  (void)smDesc;
  (void)cfgInfo;
  State& s = GetState();
  CallGuard guard(s);
  uint64_t sequence = s.counters.launches++;
  rtError_t rc = RT_ERROR_NONE;
  bool injected = s.Injected(kKernelLaunchWithFlagV2, &rc);
  uintptr_t buffer = 0;
  if (!injected) {
    rc = stubFunc == nullptr ? kErrorInvalidValue : CheckRecord(argsInfo);
    if (rc == RT_ERROR_NONE) {
      buffer =
          FindCounterBuffer(s, argsInfo->args, argsInfo->argsSize, RecordBufferOffset(argsInfo));
      if (buffer != 0) WriteCounters(s, buffer, sequence, stubFunc, blockDim, stream);
    }
  }
  s.Trace("rtKernelLaunchWithFlagV2 rc=%d seq=%" PRIu64 " stub=0x%" PRIxPTR " blockDim=%" PRIu32
          " stream=0x%" PRIxPTR " flags=%" PRIu32 " %s buffer=%s%s",
          rc, sequence, Addr(stubFunc), blockDim, Addr(stream), flags, RecordText(argsInfo).c_str(),
          BufferText(buffer).c_str(), InjectedSuffix(injected));
  return rc;
}

rtError_t rtKernelLaunchWithHandleV2(void* handle, uint64_t tilingKey, uint32_t blockDim,
                                     rtArgsEx_t* argsInfo, rtSmDesc_t* smDesc, rtStream_t stream,
                                     const rtTaskCfgInfo_t* cfgInfo) {
  (void)smDesc;
  (void)cfgInfo;
  State& s = GetState();
  CallGuard guard(s);
  uint64_t sequence = s.counters.launches++;
  rtError_t rc = RT_ERROR_NONE;
  bool injected = s.Injected(kKernelLaunchWithHandleV2, &rc);
  uintptr_t buffer = 0;
  int intact = -1;
  if (!injected) {
    auto binary = s.binaries.find(Addr(handle));
    rc = binary == s.binaries.end() ? kErrorInvalidHandle : CheckRecord(argsInfo);
    if (rc == RT_ERROR_NONE) {
      intact = BinaryIntact(s, binary->second) ? 1 : 0;
      buffer =
          FindCounterBuffer(s, argsInfo->args, argsInfo->argsSize, RecordBufferOffset(argsInfo));
      if (buffer != 0) WriteCounters(s, buffer, sequence, handle, blockDim, stream);
    }
  }
  s.Trace("rtKernelLaunchWithHandleV2 rc=%d seq=%" PRIu64 " handle=0x%" PRIxPTR
          " tilingKey=%" PRIu64 " blockDim=%" PRIu32 " stream=0x%" PRIxPTR " %s buffer=%s%s%s",
          rc, sequence, Addr(handle), tilingKey, blockDim, Addr(stream),
          RecordText(argsInfo).c_str(), BufferText(buffer).c_str(),
          intact < 0 ? "" : (intact == 1 ? " binary_intact=1" : " binary_intact=0"),
          InjectedSuffix(injected));
  return rc;
}

rtError_t rtStreamSynchronize(rtStream_t stream) {
  return Synchronize(kStreamSynchronize, stream, nullptr);
}

rtError_t rtStreamSynchronizeWithTimeout(rtStream_t stream, int32_t timeout) {
  return Synchronize(kStreamSynchronizeWithTimeout, stream, &timeout);
}

rtError_t rtDeviceSynchronize() { return Synchronize(kDeviceSynchronize, nullptr, nullptr); }

rtError_t rtMalloc(void** devPtr, uint64_t size, uint32_t type, uint16_t moduleId) {
  State& s = GetState();
  CallGuard guard(s);
  rtError_t rc = RT_ERROR_NONE;
  bool injected = s.Injected(kMalloc, &rc);
  void* p = nullptr;
  if (!injected) {
    if (devPtr == nullptr || size == 0 || size > SIZE_MAX) {
      rc = kErrorInvalidValue;
    } else {
      uint64_t clean_from = size;
      p = NewDeviceBlock(s, size, &clean_from);
      if (p == nullptr) {
        rc = kErrorMemoryAllocation;
      } else {
        s.device_blocks[Addr(p)] = DeviceBlock{size, clean_from};
        s.freed_device.erase(Addr(p));
        ++s.counters.device_allocs;
        *devPtr = p;
      }
    }
  }
  s.Trace("rtMalloc rc=%d size=%" PRIu64 " type=%" PRIu32 " moduleId=%u ptr=0x%" PRIxPTR "%s", rc,
          size, type, static_cast<unsigned>(moduleId), Addr(p), InjectedSuffix(injected));
  return rc;
}

rtError_t rtMemset(void* devPtr, uint64_t destMax, uint32_t value, uint64_t count) {
  State& s = GetState();
  CallGuard guard(s);
  rtError_t rc = RT_ERROR_NONE;
  bool injected = s.Injected(kMemset, &rc);
  if (!injected) {
    uintptr_t base = 0;
    DeviceBlock* block = count > destMax ? nullptr : FindDeviceRange(s, devPtr, count, &base);
    if (block == nullptr) {
      rc = kErrorInvalidValue;
      ++s.counters.invalid_device_accesses;
    } else {
      uint64_t offset = Addr(devPtr) - base;
      uint64_t end = offset + count;
      if (s.cheap_device() && (value & 0xff) == 0 && end >= block->clean_from) {
        // Only the part not known to be clear needs writing.
        if (offset < block->clean_from) {
          memset(devPtr, 0, static_cast<size_t>(block->clean_from - offset));
          block->clean_from = offset;
        }
      } else {
        memset(devPtr, static_cast<int>(value & 0xff), static_cast<size_t>(count));
        if ((value & 0xff) != 0 && end > block->clean_from) block->clean_from = end;
      }
    }
  }
  s.Trace("rtMemset rc=%d ptr=0x%" PRIxPTR " destMax=%" PRIu64 " value=%" PRIu32 " count=%" PRIu64
          "%s",
          rc, Addr(devPtr), destMax, value, count, InjectedSuffix(injected));
  return rc;
}

rtError_t rtMallocHost(void** hostPtr, uint64_t size, uint16_t moduleId) {
  State& s = GetState();
  CallGuard guard(s);
  rtError_t rc = RT_ERROR_NONE;
  bool injected = s.Injected(kMallocHost, &rc);
  void* p = nullptr;
  if (!injected) {
    if (hostPtr == nullptr || size == 0 || size > SIZE_MAX) {
      rc = kErrorInvalidValue;
    } else {
      p = malloc(static_cast<size_t>(size));
      if (p == nullptr) {
        rc = kErrorMemoryAllocation;
      } else {
        s.host_blocks.insert(Addr(p));
        s.freed_host.erase(Addr(p));
        ++s.counters.host_allocs;
        if (s.host_blocks.size() > s.counters.host_max_alive) {
          s.counters.host_max_alive = s.host_blocks.size();
        }
        *hostPtr = p;
      }
    }
  }
  s.Trace("rtMallocHost rc=%d size=%" PRIu64 " moduleId=%u ptr=0x%" PRIxPTR "%s", rc, size,
          static_cast<unsigned>(moduleId), Addr(p), InjectedSuffix(injected));
  return rc;
}

rtError_t rtMemcpy(void* dst, uint64_t destMax, const void* src, uint64_t count, uint32_t kind) {
  State& s = GetState();
  CallGuard guard(s);
  rtError_t rc = RT_ERROR_NONE;
  bool injected = s.Injected(kMemcpy, &rc);
  if (!injected) {
    // Kinds: 0 host to host, 1 host to device, 2 device to host, 3 device to device.
    bool src_device = kind == 2 || kind == 3;
    bool dst_device = kind == 1 || kind == 3;
    DeviceBlock* dst_block = nullptr;
    uintptr_t dst_base = 0;
    if (kind > 3 || dst == nullptr || src == nullptr || count > destMax) {
      rc = kErrorInvalidValue;
    } else if ((src_device && FindDeviceRange(s, src, count, nullptr) == nullptr) ||
               (dst_device && (dst_block = FindDeviceRange(s, dst, count, &dst_base)) == nullptr)) {
      rc = kErrorInvalidValue;
      ++s.counters.invalid_device_accesses;
    } else {
      memmove(dst, src, static_cast<size_t>(count));
      if (dst_block != nullptr) {
        uint64_t end = Addr(dst) - dst_base + count;
        if (end > dst_block->clean_from) dst_block->clean_from = end;
      }
    }
  }
  s.Trace("rtMemcpy rc=%d dst=0x%" PRIxPTR " destMax=%" PRIu64 " src=0x%" PRIxPTR " count=%" PRIu64
          " kind=%" PRIu32 "%s",
          rc, Addr(dst), destMax, Addr(src), count, kind, InjectedSuffix(injected));
  return rc;
}

rtError_t rtFree(void* devPtr) {
  // Only the address value is used once the block is released.
  const uintptr_t addr = Addr(devPtr);
  State& s = GetState();
  CallGuard guard(s);
  rtError_t rc = RT_ERROR_NONE;
  bool injected = s.Injected(kFree, &rc);
  const char* note = "";
  if (!injected) {
    auto it = s.device_blocks.find(addr);
    if (it == s.device_blocks.end()) {
      rc = kErrorInvalidValue;
      if (addr != 0 && s.freed_device.count(addr) != 0) {
        ++s.counters.double_frees;
        note = " double_free=1";
      } else {
        ++s.counters.unknown_frees;
        note = " unknown=1";
      }
    } else {
      if (s.cheap_device()) {
        // The pool keeps the block, with its clear state, for the next rtMalloc.
        s.device_pool.emplace(it->second.size, std::make_pair(it->first, it->second.clean_from));
      } else {
        free(devPtr);
      }
      s.device_blocks.erase(it);
      s.freed_device.insert(addr);
      ++s.counters.device_frees;
    }
  }
  s.Trace("rtFree rc=%d ptr=0x%" PRIxPTR "%s%s", rc, addr, note, InjectedSuffix(injected));
  return rc;
}

rtError_t rtFreeHost(void* hostPtr) {
  // Only the address value is used once the block is released.
  const uintptr_t addr = Addr(hostPtr);
  State& s = GetState();
  CallGuard guard(s);
  rtError_t rc = RT_ERROR_NONE;
  bool injected = s.Injected(kFreeHost, &rc);
  const char* note = "";
  if (!injected) {
    auto it = s.host_blocks.find(addr);
    if (it == s.host_blocks.end()) {
      rc = kErrorInvalidValue;
      if (addr != 0 && s.freed_host.count(addr) != 0) {
        ++s.counters.host_double_frees;
        note = " double_free=1";
      } else {
        ++s.counters.host_unknown_frees;
        note = " unknown=1";
      }
    } else {
      free(hostPtr);
      s.host_blocks.erase(it);
      s.freed_host.insert(addr);
      ++s.counters.host_frees;
    }
  }
  s.Trace("rtFreeHost rc=%d ptr=0x%" PRIxPTR "%s%s", rc, addr, note, InjectedSuffix(injected));
  return rc;
}

}  // extern "C"
