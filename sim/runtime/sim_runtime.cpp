// Simulated device runtime: the ten launch/registration/synchronisation entry points and
// the six memory operations, with "device" memory taken from the host heap. Calls of
// different threads run side by side: device blocks are accounted in shards by address,
// counters are atomics, and fills and copies run outside every lock. With a trace file
// each whole call is serialised, so that the trace shows the calls in the order of their
// effects. The state object is never destroyed so that calls made from other libraries'
// destructors still find it.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <new>
#include <set>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "runtime/rt_api.h"

namespace {

constexpr rtError_t kErrorInvalidValue = 107000;
constexpr rtError_t kErrorInvalidHandle = 107001;
constexpr rtError_t kErrorMemoryAllocation = 207001;

constexpr uint64_t kCounterBufferSize = 16777216;
// The basic blocks of a simulated kernel: at most this many counters per launch.
constexpr size_t kMaxBasicBlocks = 32;
constexpr size_t kCounterBytes = 8 * kMaxBasicBlocks;
constexpr char kInstrumentedTrailer[] = "\nTUSKEL-STANDIN-INSTRUMENTED\n";
constexpr unsigned char kFreshDevicePattern = 0xa5;
constexpr uintptr_t kHandleBase = 0x51000000;
constexpr uintptr_t kHandleStride = 0x100;

// Device blocks are accounted in this many shards, chosen by a hash of the address.
constexpr size_t kDeviceShards = 256;
// Cheap mode: free lists of counter-sized blocks, one per group of threads.
constexpr size_t kPoolShards = 16;
// A free list longer than this gives blocks to other threads before new ones are carved.
constexpr size_t kPoolStealAbove = 64;
// Cheap mode: address space reserved at a time for counter-sized blocks (4096 of them);
// pages are backed only when touched.
constexpr uint64_t kRegionSize = uint64_t{4096} * kCounterBufferSize;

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

// Memory for the nodes of one container, kept when the container lets a node go and
// handed out again for its next one. Every rtMalloc and rtFree moves an address between
// a shard's two containers; with the nodes going back to the C allocator each time, its
// heap holds one freed small chunk per block ever freed, and a later allocation that
// finds the top of the heap used up merges all of them at once: with a million blocks
// pooled that took up to 3 ms inside one rtMalloc, a cost of this bookkeeping alone.
class NodeCache {
 public:
  NodeCache() = default;
  NodeCache(const NodeCache&) = delete;
  NodeCache& operator=(const NodeCache&) = delete;
  ~NodeCache() {
    while (head_ != nullptr) ::operator delete(Take());
  }
  // Only nodes of one size pass through a cache: those of the container it serves.
  void* Get(size_t bytes) { return head_ != nullptr ? Take() : ::operator new(bytes); }
  void Put(void* node) { head_ = new (node) FreeNode{head_}; }

 private:
  struct FreeNode {
    FreeNode* next;
  };
  void* Take() {
    FreeNode* node = head_;
    head_ = node->next;
    return node;
  }
  FreeNode* head_ = nullptr;
};

// Allocates a container's nodes through its NodeCache; anything but single nodes (none
// of the tree containers asks for more) goes to operator new directly.
template <typename T>
struct CachedNodes {
  using value_type = T;
  explicit CachedNodes(NodeCache* nodes) : cache(nodes) {}
  template <typename U>
  CachedNodes(const CachedNodes<U>& other) : cache(other.cache) {}  // the containers rebind
  T* allocate(size_t n) {
    static_assert(sizeof(T) >= sizeof(void*), "a kept node holds a pointer");
    return static_cast<T*>(n == 1 ? cache->Get(sizeof(T)) : ::operator new(n * sizeof(T)));
  }
  void deallocate(T* p, size_t n) {
    if (n == 1) {
      cache->Put(p);
    } else {
      ::operator delete(p);
    }
  }
  template <typename U>
  bool operator==(const CachedNodes<U>& other) const {
    return cache == other.cache;
  }
  template <typename U>
  bool operator!=(const CachedNodes<U>& other) const {
    return cache != other.cache;
  }
  NodeCache* cache;
};

// One shard of the device accounting: the live blocks whose address hashes here, the
// freed addresses among them (for double frees) and the counts of what happened to them.
struct alignas(64) DeviceShard {
  using BlockMap = std::map<uintptr_t, DeviceBlock, std::less<uintptr_t>,
                            CachedNodes<std::pair<const uintptr_t, DeviceBlock>>>;
  using AddressSet = std::set<uintptr_t, std::less<uintptr_t>, CachedNodes<uintptr_t>>;

  std::mutex mutex;
  NodeCache block_nodes;
  NodeCache freed_nodes;
  BlockMap blocks{BlockMap::allocator_type(&block_nodes)};
  AddressSet freed{AddressSet::allocator_type(&freed_nodes)};  // freed and not handed out again
  uint64_t allocs = 0;
  uint64_t frees = 0;
  uint64_t double_frees = 0;
  uint64_t unknown_frees = 0;
  uint64_t counter_launches = 0;
};

// Cheap mode: a freed block with its clear state, kept for the next rtMalloc.
struct PooledBlock {
  uintptr_t addr = 0;
  uint64_t clean_from = 0;
};

struct alignas(64) PoolShard {
  std::mutex mutex;
  std::vector<PooledBlock> blocks;
  std::atomic<size_t> size{0};  // blocks.size(), readable without the lock
};

// Cheap mode: reserved address space handed out by a bump pointer.
struct Region {
  uintptr_t base = 0;
  std::atomic<uint64_t> next{0};
};

struct Binary {
  const void* data = nullptr;
  uint64_t length = 0;
  uint64_t checksum = 0;
  bool instrumented = false;  // the stand-in rewriter's output
};

// A kernel as the simulated device runs it: its seed decides its basic blocks, and only
// a kernel of an instrumented binary counts them. A stub's kernel is the one named at the
// stub's registration; a handle launch's kernel is the tiling key's in the binary.
struct Kernel {
  uint64_t seed = 0;
  bool instrumented = false;
};

struct alignas(64) PaddedCounter {
  std::atomic<uint64_t> value{0};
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

  // Held for a whole call while tracing.
  std::mutex trace_order;

  // Counts the call and answers whether an injected failure replaces it. Calls are
  // counted only for functions with rules: the number is used for nothing else.
  bool Injected(Function f, rtError_t* code) {
    if (fail_rules_[f].empty()) return false;
    uint64_t call = calls_[f].value.fetch_add(1, std::memory_order_relaxed) + 1;
    for (const FailRule& rule : fail_rules_[f]) {
      if (rule.call == 0 || rule.call == call) {
        *code = rule.code;
        return true;
      }
    }
    return false;
  }

  bool tracing() const { return trace_fd_ >= 0; }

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
    std::lock_guard<std::mutex> report_lock(report_mutex_);
    uint64_t device_allocs = 0, device_frees = 0, double_frees = 0, unknown_frees = 0;
    uint64_t counter_launches = 0, device_outstanding = 0, device_bytes = 0;
    for (DeviceShard& shard : device) {
      std::lock_guard<std::mutex> lock(shard.mutex);
      device_allocs += shard.allocs;
      device_frees += shard.frees;
      double_frees += shard.double_frees;
      unknown_frees += shard.unknown_frees;
      counter_launches += shard.counter_launches;
      device_outstanding += shard.blocks.size();
      for (const auto& entry : shard.blocks) device_bytes += entry.second.size;
    }
    uint64_t host_allocs, host_frees, host_outstanding, host_max_alive, host_double_frees,
        host_unknown_frees;
    {
      std::lock_guard<std::mutex> lock(host_mutex);
      host_allocs = host_allocs_;
      host_frees = host_frees_;
      host_outstanding = host_blocks.size();
      host_max_alive = host_max_alive_;
      host_double_frees = host_double_frees_;
      host_unknown_frees = host_unknown_frees_;
    }
    uint64_t registrations, unregistrations, binaries_outstanding;
    {
      std::lock_guard<std::mutex> lock(registry_mutex);
      registrations = registrations_;
      unregistrations = unregistrations_;
      binaries_outstanding = binaries.size();
    }
    // Written beside the report and renamed over it: a later call may rewrite the report
    // while the process ends, and a rewrite cut off there must leave the last whole one.
    const std::string partial = report_path_ + ".partial";
    FILE* out = fopen(partial.c_str(), "w");
    if (out == nullptr) return;
    fprintf(out, "device_allocs=%" PRIu64 "\n", device_allocs);
    fprintf(out, "device_frees=%" PRIu64 "\n", device_frees);
    fprintf(out, "device_outstanding=%" PRIu64 "\n", device_outstanding);
    fprintf(out, "device_outstanding_bytes=%" PRIu64 "\n", device_bytes);
    fprintf(out, "double_frees=%" PRIu64 "\n", double_frees);
    fprintf(out, "unknown_frees=%" PRIu64 "\n", unknown_frees);
    fprintf(out, "invalid_device_accesses=%" PRIu64 "\n", invalid_device_accesses.load());
    fprintf(out, "host_allocs=%" PRIu64 "\n", host_allocs);
    fprintf(out, "host_frees=%" PRIu64 "\n", host_frees);
    fprintf(out, "host_outstanding=%" PRIu64 "\n", host_outstanding);
    fprintf(out, "host_max_alive=%" PRIu64 "\n", host_max_alive);
    fprintf(out, "host_double_frees=%" PRIu64 "\n", host_double_frees);
    fprintf(out, "host_unknown_frees=%" PRIu64 "\n", host_unknown_frees);
    fprintf(out, "launches=%" PRIu64 "\n", launches.value.load());
    fprintf(out, "counter_launches=%" PRIu64 "\n", counter_launches);
    fprintf(out, "registrations=%" PRIu64 "\n", registrations);
    fprintf(out, "unregistrations=%" PRIu64 "\n", unregistrations);
    fprintf(out, "binaries_outstanding=%" PRIu64 "\n", binaries_outstanding);
    fprintf(out, "changed_binaries=%" PRIu64 "\n", changed_binaries.load());
    if (fclose(out) == 0) rename(partial.c_str(), report_path_.c_str());
  }

  DeviceShard& ShardOf(uintptr_t addr) {
    // Blocks are page-aligned or nearly so: mix the bits above the page offset.
    uint64_t h = static_cast<uint64_t>(addr >> 12) * 0x9e3779b97f4a7c15ULL;
    return device[h >> 56];
  }

  // Cheap mode: a counter-sized block, from the calling thread's free list, a long list
  // of another thread, or fresh reserved space, in this order; nullptr if none is left.
  void* TakePooledCounterBlock(uint64_t* clean_from) {
    const size_t home = HomePool();
    PooledBlock block;
    if (Pop(pools[home], &block)) {
      *clean_from = block.clean_from;
      return reinterpret_cast<void*>(block.addr);
    }
    for (size_t i = 1; i < kPoolShards; ++i) {
      PoolShard& other = pools[(home + i) % kPoolShards];
      if (other.size.load(std::memory_order_relaxed) > kPoolStealAbove && Pop(other, &block)) {
        *clean_from = block.clean_from;
        return reinterpret_cast<void*>(block.addr);
      }
    }
    *clean_from = 0;  // untouched reserved pages read as zero
    void* p = Carve();
    // Back the first page now, as a fresh allocation of the C allocator does when it
    // writes its chunk header: the launch that writes the counters then finds it mapped.
    if (p != nullptr) *static_cast<volatile unsigned char*>(p) = 0;
    return p;
  }

  void PoolCounterBlock(uintptr_t addr, uint64_t clean_from) {
    PoolShard& pool = pools[HomePool()];
    std::lock_guard<std::mutex> lock(pool.mutex);
    pool.blocks.push_back(PooledBlock{addr, clean_from});
    pool.size.store(pool.blocks.size(), std::memory_order_relaxed);
  }

  // Device memory.
  DeviceShard device[kDeviceShards];
  PoolShard pools[kPoolShards];
  // Cheap mode, blocks of other sizes: freed blocks by size, each with its clear state.
  std::mutex other_pool_mutex;
  std::multimap<uint64_t, PooledBlock> other_pool;
  std::atomic<uint64_t> invalid_device_accesses{0};

  // Host memory.
  std::mutex host_mutex;
  std::set<uintptr_t> host_blocks;
  std::set<uintptr_t> freed_host;
  uint64_t host_allocs_ = 0;
  uint64_t host_frees_ = 0;
  uint64_t host_double_frees_ = 0;
  uint64_t host_unknown_frees_ = 0;
  uint64_t host_max_alive_ = 0;

  // Registrations.
  std::mutex registry_mutex;
  std::map<uintptr_t, Binary> binaries;  // handle value -> kept binary

  // The registered stubs, read by every stub launch: launches share the lock, only a
  // registration takes it alone.
  bool FindStub(const void* stub, Kernel* kernel) const {
    std::shared_lock<std::shared_mutex> lock(stubs_mutex_);
    auto it = stubs_.find(reinterpret_cast<uintptr_t>(stub));
    if (it == stubs_.end()) return false;
    *kernel = it->second;
    return true;
  }
  void AddStub(const void* stub, Kernel kernel) {
    std::unique_lock<std::shared_mutex> lock(stubs_mutex_);
    stubs_[reinterpret_cast<uintptr_t>(stub)] = kernel;
  }
  std::set<uintptr_t> free_handle_slots;
  uintptr_t next_handle_slot = 1;
  uint64_t registrations_ = 0;
  uint64_t unregistrations_ = 0;
  std::atomic<uint64_t> changed_binaries{0};

  // Every launch call takes the next number.
  PaddedCounter launches;
  std::atomic<bool> exit_reported{false};
  bool cheap_device() const { return cheap_device_; }
  bool reuse_handles() const { return reuse_handles_; }

 private:
  static size_t HomePool() {
    static std::atomic<size_t> next_thread{0};
    thread_local size_t home = next_thread.fetch_add(1, std::memory_order_relaxed) % kPoolShards;
    return home;
  }

  static bool Pop(PoolShard& pool, PooledBlock* out) {
    std::lock_guard<std::mutex> lock(pool.mutex);
    if (pool.blocks.empty()) return false;
    *out = pool.blocks.back();
    pool.blocks.pop_back();
    pool.size.store(pool.blocks.size(), std::memory_order_relaxed);
    return true;
  }

  // A counter-sized piece of reserved address space; a new region is reserved (the only
  // system call) once every 4096 blocks.
  void* Carve() {
    for (;;) {
      Region* region = region_.load(std::memory_order_acquire);
      if (region != nullptr) {
        uint64_t offset = region->next.fetch_add(kCounterBufferSize, std::memory_order_relaxed);
        if (offset + kCounterBufferSize <= kRegionSize) {
          return reinterpret_cast<void*>(region->base + offset);
        }
      }
      std::lock_guard<std::mutex> lock(region_mutex_);
      if (region_.load(std::memory_order_relaxed) != region) continue;  // replaced meanwhile
      void* base = mmap(nullptr, static_cast<size_t>(kRegionSize), PROT_READ | PROT_WRITE,
                        MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
      if (base == MAP_FAILED) return nullptr;
      Region* fresh = new Region();
      fresh->base = reinterpret_cast<uintptr_t>(base);
      region_.store(fresh, std::memory_order_release);  // the old one is kept, used up
    }
  }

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
  std::mutex report_mutex_;
  bool reuse_handles_ = false;
  bool cheap_device_ = false;
  PaddedCounter calls_[kFunctionCount];
  std::vector<FailRule> fail_rules_[kFunctionCount];
  std::atomic<Region*> region_{nullptr};
  std::mutex region_mutex_;
  mutable std::shared_mutex stubs_mutex_;
  std::unordered_map<uintptr_t, Kernel> stubs_;
};

State& GetState() {
  // Deliberately never destroyed: the report is written by the destructor function below
  // and late callers must still find a working state.
  static State* state = new State();
  return *state;
}

// Spans one call. While tracing it holds the lock that orders whole calls. Once the exit
// report has been written, a call made later (from another library's destructor) brings
// the report up to date.
class CallGuard {
 public:
  explicit CallGuard(State& s) : state_(s) {
    if (s.tracing()) lock_ = std::unique_lock<std::mutex>(s.trace_order);
  }
  ~CallGuard() {
    // Pairs with the exit handler, which sets the flag before it takes its snapshot: a
    // call that sees the flag clear finished its accounting before that snapshot.
    if (state_.exit_reported.load()) state_.WriteReport();
  }
  CallGuard(const CallGuard&) = delete;
  CallGuard& operator=(const CallGuard&) = delete;

 private:
  State& state_;
  std::unique_lock<std::mutex> lock_;
};

// Written when the library is unloaded or the process exits.
__attribute__((destructor)) void WriteReportAtExit() {
  State& s = GetState();
  std::unique_lock<std::mutex> lock;
  if (s.tracing()) lock = std::unique_lock<std::mutex>(s.trace_order);
  s.exit_reported.store(true);
  s.WriteReport();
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
  if (!intact) s.changed_binaries.fetch_add(1, std::memory_order_relaxed);
  return intact;
}

const char* InjectedSuffix(bool injected) { return injected ? " injected=1" : ""; }

// Finds the live device block that holds [p, p + count) and calls use(base, block) with
// its shard locked; answers false when there is none. A range that starts at a block's
// start (the usual case) is one search in one shard; any other is looked up in every
// shard, since blocks are sharded by their start address.
template <typename Use>
bool WithDeviceRange(State& s, const void* p, uint64_t count, Use&& use) {
  const uintptr_t addr = Addr(p);
  {
    DeviceShard& shard = s.ShardOf(addr);
    std::lock_guard<std::mutex> lock(shard.mutex);
    auto it = shard.blocks.find(addr);
    if (it != shard.blocks.end()) {
      // Blocks do not overlap: no other block holds an address that starts this one.
      if (count > it->second.size) return false;
      use(addr, it->second);
      return true;
    }
  }
  uintptr_t best = 0;
  bool found = false;
  for (DeviceShard& shard : s.device) {
    std::lock_guard<std::mutex> lock(shard.mutex);
    auto it = shard.blocks.upper_bound(addr);
    if (it == shard.blocks.begin()) continue;
    --it;
    if (!found || it->first > best) {
      best = it->first;
      found = true;
    }
  }
  if (!found) return false;
  DeviceShard& shard = s.ShardOf(best);
  std::lock_guard<std::mutex> lock(shard.mutex);
  auto it = shard.blocks.find(best);
  if (it == shard.blocks.end()) return false;  // freed meanwhile
  uint64_t offset = addr - best;
  if (offset > it->second.size || count > it->second.size - offset) return false;
  use(best, it->second);
  return true;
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
    if (s.tracing()) s.Trace("%s rc=%d bin=null%s", name, rc, InjectedSuffix(injected));
    return rc;
  }
  uintptr_t value = 0;
  if (!injected) {
    if (handle == nullptr || bin->data == nullptr || bin->length == 0) {
      rc = kErrorInvalidValue;
    } else {
      const uint64_t checksum = Checksum(bin->data, bin->length);
      const bool instrumented = IsInstrumented(bin->data, bin->length);
      std::lock_guard<std::mutex> lock(s.registry_mutex);
      uintptr_t slot;
      if (s.reuse_handles() && !s.free_handle_slots.empty()) {
        slot = *s.free_handle_slots.begin();
        s.free_handle_slots.erase(s.free_handle_slots.begin());
      } else {
        slot = s.next_handle_slot++;
      }
      value = kHandleBase + kHandleStride * slot;
      s.binaries[value] = Binary{bin->data, bin->length, checksum, instrumented};
      ++s.registrations_;
      *handle = reinterpret_cast<void*>(value);
    }
  }
  if (s.tracing()) {
    bool instrumented = bin->data != nullptr && IsInstrumented(bin->data, bin->length);
    s.Trace("%s rc=%d handle=0x%" PRIxPTR " magic=0x%" PRIx32 " version=%" PRIu32 " length=%" PRIu64
            " instrumented=%d data=0x%" PRIxPTR "%s",
            name, rc, value, bin->magic, bin->version, bin->length, instrumented ? 1 : 0,
            Addr(bin->data), InjectedSuffix(injected));
  }
  return rc;
}

uint64_t Mix(uint64_t x) {
  x += 0x9e3779b97f4a7c15ull;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ull;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebull;
  return x ^ (x >> 31);
}

uint64_t NameSeed(const char* name) {
  uint64_t hash = 0xcbf29ce484222325ull;  // FNV-1a
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(name); *p != 0; ++p) {
    hash = (hash ^ *p) * 0x100000001b3ull;
  }
  return hash;
}

// The basic-block execution counts of one launch: the kernel's own block structure (from
// its seed: between 4 and kMaxBasicBlocks blocks; the entry block, straight-line blocks,
// loop bodies of a fixed trip count and a few branches never taken), each executed once
// per block of the launch's blockDim. Nothing else: no address, no sequence number, so
// the same launch of the same program gives the same counts in every run.
size_t BasicBlockCounts(uint64_t seed, uint32_t blockDim, uint64_t* counts) {
  const size_t blocks = 4 + Mix(seed) % (kMaxBasicBlocks - 3);
  counts[0] = blockDim;
  for (size_t i = 1; i < blocks; ++i) {
    const uint64_t shape = Mix(seed ^ Mix(i));
    switch (shape % 8) {
      case 0:
        counts[i] = 0;  // a branch this kernel never takes
        break;
      case 1:
      case 2:
        counts[i] = blockDim;
        break;
      default:
        counts[i] = uint64_t{blockDim} * (2 + (shape >> 8) % 63);
    }
  }
  return blocks;
}

// Finds the counter buffer named by the 8 bytes at `offset` of the block: the start of a
// live 16 MiB device block, or 0.
uintptr_t FindCounterBuffer(State& s, const void* args, uint32_t argsSize, uint64_t offset) {
  if (args == nullptr || offset + 8 > argsSize) return 0;
  uint64_t value = 0;
  memcpy(&value, static_cast<const char*>(args) + offset, sizeof(value));
  const uintptr_t addr = static_cast<uintptr_t>(value);
  DeviceShard& shard = s.ShardOf(addr);
  std::lock_guard<std::mutex> lock(shard.mutex);
  auto it = shard.blocks.find(addr);
  if (it == shard.blocks.end() || it->second.size != kCounterBufferSize) return 0;
  return addr;
}

// Accounts the counters about to be written into a buffer; false when it went meanwhile.
bool AccountCounters(State& s, uintptr_t buffer) {
  DeviceShard& shard = s.ShardOf(buffer);
  std::lock_guard<std::mutex> lock(shard.mutex);
  auto it = shard.blocks.find(buffer);
  if (it == shard.blocks.end()) return false;
  if (it->second.clean_from < kCounterBytes) it->second.clean_from = kCounterBytes;
  ++shard.counter_launches;
  return true;
}

// One 64-bit little-endian word per basic block, from the buffer's start.
void WriteCounters(uintptr_t buffer, const uint64_t* counts, size_t blocks) {
  unsigned char* out = reinterpret_cast<unsigned char*>(buffer);
  for (size_t i = 0; i < blocks; ++i) {
    for (int b = 0; b < 8; ++b) *out++ = static_cast<unsigned char>(counts[i] >> (8 * b));
  }
}

// Runs a launch's kernel: an instrumented kernel counts its basic blocks into the buffer
// its block names. Answers the buffer found (or 0) and the number of counters written.
uintptr_t RunKernel(State& s, const void* args, uint32_t argsSize, uint64_t offset,
                    const Kernel& kernel, uint32_t blockDim, size_t* counters) {
  *counters = 0;
  const uintptr_t buffer = FindCounterBuffer(s, args, argsSize, offset);
  if (buffer == 0 || !kernel.instrumented || !AccountCounters(s, buffer)) return buffer;
  uint64_t counts[kMaxBasicBlocks];
  *counters = BasicBlockCounts(kernel.seed, blockDim, counts);
  WriteCounters(buffer, counts, *counters);
  return buffer;
}

// An unregistered stub runs a kernel that counts nothing.
Kernel StubKernel(State& s, const void* stub) {
  Kernel kernel;
  if (!s.FindStub(stub, &kernel)) return {};
  return kernel;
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
  if (!s.tracing()) return rc;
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

// A new device block and the offset from which it is known to be zero. Takes no lock
// but a free list's.
void* NewDeviceBlock(State& s, uint64_t size, uint64_t* clean_from) {
  if (s.cheap_device()) {
    if (size == kCounterBufferSize) {
      void* p = s.TakePooledCounterBlock(clean_from);
      if (p != nullptr) return p;
    } else {
      std::lock_guard<std::mutex> lock(s.other_pool_mutex);
      auto it = s.other_pool.find(size);
      if (it != s.other_pool.end()) {
        *clean_from = it->second.clean_from;
        void* p = reinterpret_cast<void*>(it->second.addr);
        s.other_pool.erase(it);
        return p;
      }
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
    std::lock_guard<std::mutex> lock(s.registry_mutex);
    auto it = s.binaries.find(Addr(handle));
    if (it == s.binaries.end()) {
      rc = kErrorInvalidHandle;
    } else {
      s.binaries.erase(it);
      s.free_handle_slots.insert((Addr(handle) - kHandleBase) / kHandleStride);
      ++s.unregistrations_;
    }
  }
  if (s.tracing()) {
    s.Trace("rtDevBinaryUnRegister rc=%d handle=0x%" PRIxPTR "%s", rc, Addr(handle),
            InjectedSuffix(injected));
  }
  return rc;
}

rtError_t rtFunctionRegister(void* binHandle, const void* stubFunc, const char_t* stubName,
                             const void* devFunc, uint32_t funcMode) {
  State& s = GetState();
  CallGuard guard(s);
  rtError_t rc = RT_ERROR_NONE;
  bool injected = s.Injected(kFunctionRegister, &rc);
  if (!injected) {
    std::lock_guard<std::mutex> lock(s.registry_mutex);
    auto binary = s.binaries.find(Addr(binHandle));
    if (binary == s.binaries.end()) {
      rc = kErrorInvalidHandle;
    } else if (stubFunc == nullptr || stubName == nullptr) {
      rc = kErrorInvalidValue;
    } else {
      BinaryIntact(s, binary->second);
      s.AddStub(stubFunc, Kernel{NameSeed(stubName), binary->second.instrumented});
    }
  }
  if (s.tracing()) {
    s.Trace("rtFunctionRegister rc=%d handle=0x%" PRIxPTR " stub=0x%" PRIxPTR
            " name=%s devFunc=0x%" PRIxPTR " funcMode=%" PRIu32 "%s",
            rc, Addr(binHandle), Addr(stubFunc),
            stubName == nullptr ? "null" : Escape(stubName).c_str(), Addr(devFunc), funcMode,
            InjectedSuffix(injected));
  }
  return rc;
}

rtError_t rtKernelLaunch(const void* stubFunc, uint32_t blockDim, void* args, uint32_t argsSize,
                         rtSmDesc_t* smDesc, rtStream_t stream) {
  (void)smDesc;
  State& s = GetState();
  CallGuard guard(s);
  uint64_t sequence = s.launches.value.fetch_add(1, std::memory_order_relaxed);
  rtError_t rc = RT_ERROR_NONE;
  bool injected = s.Injected(kKernelLaunch, &rc);
  uintptr_t buffer = 0;
  size_t counters = 0;
  if (!injected) {
    if (stubFunc == nullptr || (args == nullptr && argsSize != 0)) {
      rc = kErrorInvalidValue;
    } else if (argsSize >= 8) {
      buffer =
          RunKernel(s, args, argsSize, argsSize - 8, StubKernel(s, stubFunc), blockDim, &counters);
    }
  }
  if (s.tracing()) {
    std::string hex = args == nullptr ? std::string("null") : Hex(args, argsSize);
    s.Trace("rtKernelLaunch rc=%d seq=%" PRIu64 " stub=0x%" PRIxPTR " blockDim=%" PRIu32
            " stream=0x%" PRIxPTR " argsSize=%" PRIu32 " args=%s buffer=%s counters=%zu%s",
            rc, sequence, Addr(stubFunc), blockDim, Addr(stream), argsSize, hex.c_str(),
            BufferText(buffer).c_str(), counters, InjectedSuffix(injected));
  }
  return rc;
}

rtError_t rtKernelLaunchWithFlagV2(const void* stubFunc, uint32_t blockDim, rtArgsEx_t* argsInfo,
                                   rtSmDesc_t* smDesc, rtStream_t stream, uint32_t flags,
                                   const rtTaskCfgInfo_t* cfgInfo) {
  (void)smDesc;
  (void)cfgInfo;
  State& s = GetState();
  CallGuard guard(s);
  uint64_t sequence = s.launches.value.fetch_add(1, std::memory_order_relaxed);
  rtError_t rc = RT_ERROR_NONE;
  bool injected = s.Injected(kKernelLaunchWithFlagV2, &rc);
  uintptr_t buffer = 0;
  size_t counters = 0;
  if (!injected) {
    rc = stubFunc == nullptr ? kErrorInvalidValue : CheckRecord(argsInfo);
    if (rc == RT_ERROR_NONE) {
      buffer = RunKernel(s, argsInfo->args, argsInfo->argsSize, RecordBufferOffset(argsInfo),
                         StubKernel(s, stubFunc), blockDim, &counters);
    }
  }
  if (s.tracing()) {
    s.Trace("rtKernelLaunchWithFlagV2 rc=%d seq=%" PRIu64 " stub=0x%" PRIxPTR " blockDim=%" PRIu32
            " stream=0x%" PRIxPTR " flags=%" PRIu32 " %s buffer=%s counters=%zu%s",
            rc, sequence, Addr(stubFunc), blockDim, Addr(stream), flags,
            RecordText(argsInfo).c_str(), BufferText(buffer).c_str(), counters,
            InjectedSuffix(injected));
  }
  return rc;
}

rtError_t rtKernelLaunchWithHandleV2(void* handle, uint64_t tilingKey, uint32_t blockDim,
                                     rtArgsEx_t* argsInfo, rtSmDesc_t* smDesc, rtStream_t stream,
                                     const rtTaskCfgInfo_t* cfgInfo) {
  (void)smDesc;
  (void)cfgInfo;
  State& s = GetState();
  CallGuard guard(s);
  uint64_t sequence = s.launches.value.fetch_add(1, std::memory_order_relaxed);
  rtError_t rc = RT_ERROR_NONE;
  bool injected = s.Injected(kKernelLaunchWithHandleV2, &rc);
  uintptr_t buffer = 0;
  size_t counters = 0;
  int intact = -1;
  if (!injected) {
    Kernel kernel;
    {
      std::lock_guard<std::mutex> lock(s.registry_mutex);
      auto binary = s.binaries.find(Addr(handle));
      rc = binary == s.binaries.end() ? kErrorInvalidHandle : CheckRecord(argsInfo);
      if (rc == RT_ERROR_NONE) {
        intact = BinaryIntact(s, binary->second) ? 1 : 0;
        // The tiling key picks the kernel of the binary.
        kernel = {Mix(binary->second.checksum) ^ Mix(tilingKey), binary->second.instrumented};
      }
    }
    if (rc == RT_ERROR_NONE) {
      buffer = RunKernel(s, argsInfo->args, argsInfo->argsSize, RecordBufferOffset(argsInfo),
                         kernel, blockDim, &counters);
    }
  }
  if (s.tracing()) {
    s.Trace("rtKernelLaunchWithHandleV2 rc=%d seq=%" PRIu64 " handle=0x%" PRIxPTR
            " tilingKey=%" PRIu64 " blockDim=%" PRIu32 " stream=0x%" PRIxPTR
            " %s buffer=%s counters=%zu%s%s",
            rc, sequence, Addr(handle), tilingKey, blockDim, Addr(stream),
            RecordText(argsInfo).c_str(), BufferText(buffer).c_str(), counters,
            intact < 0 ? "" : (intact == 1 ? " binary_intact=1" : " binary_intact=0"),
            InjectedSuffix(injected));
  }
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
        DeviceShard& shard = s.ShardOf(Addr(p));
        {
          std::lock_guard<std::mutex> lock(shard.mutex);
          shard.blocks[Addr(p)] = DeviceBlock{size, clean_from};
          shard.freed.erase(Addr(p));
          ++shard.allocs;
        }
        *devPtr = p;
      }
    }
  }
  if (s.tracing()) {
    s.Trace("rtMalloc rc=%d size=%" PRIu64 " type=%" PRIu32 " moduleId=%u ptr=0x%" PRIxPTR "%s", rc,
            size, type, static_cast<unsigned>(moduleId), Addr(p), InjectedSuffix(injected));
  }
  return rc;
}

rtError_t rtMemset(void* devPtr, uint64_t destMax, uint32_t value, uint64_t count) {
  State& s = GetState();
  CallGuard guard(s);
  rtError_t rc = RT_ERROR_NONE;
  bool injected = s.Injected(kMemset, &rc);
  if (!injected) {
    const int byte = static_cast<int>(value & 0xff);
    // What to write, decided with the block's shard locked; written after.
    uint64_t fill = 0;
    bool valid = count <= destMax &&
                 WithDeviceRange(s, devPtr, count, [&](uintptr_t base, DeviceBlock& block) {
                   uint64_t offset = Addr(devPtr) - base;
                   uint64_t end = offset + count;
                   if (s.cheap_device() && byte == 0 && end >= block.clean_from) {
                     // Only the part not known to be clear needs writing.
                     if (offset < block.clean_from) {
                       fill = block.clean_from - offset;
                       block.clean_from = offset;
                     }
                   } else {
                     fill = count;
                     if (byte != 0 && end > block.clean_from) block.clean_from = end;
                   }
                 });
    if (!valid) {
      rc = kErrorInvalidValue;
      s.invalid_device_accesses.fetch_add(1, std::memory_order_relaxed);
    } else if (fill != 0) {
      memset(devPtr, byte, static_cast<size_t>(fill));
    }
  }
  if (s.tracing()) {
    s.Trace("rtMemset rc=%d ptr=0x%" PRIxPTR " destMax=%" PRIu64 " value=%" PRIu32 " count=%" PRIu64
            "%s",
            rc, Addr(devPtr), destMax, value, count, InjectedSuffix(injected));
  }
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
        {
          std::lock_guard<std::mutex> lock(s.host_mutex);
          s.host_blocks.insert(Addr(p));
          s.freed_host.erase(Addr(p));
          ++s.host_allocs_;
          if (s.host_blocks.size() > s.host_max_alive_) s.host_max_alive_ = s.host_blocks.size();
        }
        *hostPtr = p;
      }
    }
  }
  if (s.tracing()) {
    s.Trace("rtMallocHost rc=%d size=%" PRIu64 " moduleId=%u ptr=0x%" PRIxPTR "%s", rc, size,
            static_cast<unsigned>(moduleId), Addr(p), InjectedSuffix(injected));
  }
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
    auto no_use = [](uintptr_t, DeviceBlock&) {};
    auto mark_written = [&](uintptr_t base, DeviceBlock& block) {
      uint64_t end = Addr(dst) - base + count;
      if (end > block.clean_from) block.clean_from = end;
    };
    if (kind > 3 || dst == nullptr || src == nullptr || count > destMax) {
      rc = kErrorInvalidValue;
    } else if ((src_device && !WithDeviceRange(s, src, count, no_use)) ||
               (dst_device && !WithDeviceRange(s, dst, count, mark_written))) {
      rc = kErrorInvalidValue;
      s.invalid_device_accesses.fetch_add(1, std::memory_order_relaxed);
    } else {
      memmove(dst, src, static_cast<size_t>(count));
    }
  }
  if (s.tracing()) {
    s.Trace("rtMemcpy rc=%d dst=0x%" PRIxPTR " destMax=%" PRIu64 " src=0x%" PRIxPTR
            " count=%" PRIu64 " kind=%" PRIu32 "%s",
            rc, Addr(dst), destMax, Addr(src), count, kind, InjectedSuffix(injected));
  }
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
    DeviceBlock released;
    bool live = false;
    {
      DeviceShard& shard = s.ShardOf(addr);
      std::lock_guard<std::mutex> lock(shard.mutex);
      auto it = shard.blocks.find(addr);
      if (it == shard.blocks.end()) {
        if (addr != 0 && shard.freed.count(addr) != 0) {
          ++shard.double_frees;
          note = " double_free=1";
        } else {
          ++shard.unknown_frees;
          note = " unknown=1";
        }
      } else {
        live = true;
        released = it->second;
        shard.blocks.erase(it);
        shard.freed.insert(addr);
        ++shard.frees;
      }
    }
    if (!live) {
      rc = kErrorInvalidValue;
    } else if (s.cheap_device()) {
      // The pool keeps the block, with its clear state, for the next rtMalloc.
      if (released.size == kCounterBufferSize) {
        s.PoolCounterBlock(addr, released.clean_from);
      } else {
        std::lock_guard<std::mutex> lock(s.other_pool_mutex);
        s.other_pool.emplace(released.size, PooledBlock{addr, released.clean_from});
      }
    } else {
      free(devPtr);
    }
  }
  if (s.tracing()) {
    s.Trace("rtFree rc=%d ptr=0x%" PRIxPTR "%s%s", rc, addr, note, InjectedSuffix(injected));
  }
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
    bool live = false;
    {
      std::lock_guard<std::mutex> lock(s.host_mutex);
      auto it = s.host_blocks.find(addr);
      if (it == s.host_blocks.end()) {
        if (addr != 0 && s.freed_host.count(addr) != 0) {
          ++s.host_double_frees_;
          note = " double_free=1";
        } else {
          ++s.host_unknown_frees_;
          note = " unknown=1";
        }
      } else {
        live = true;
        s.host_blocks.erase(it);
        s.freed_host.insert(addr);
        ++s.host_frees_;
      }
    }
    if (live) {
      free(hostPtr);
    } else {
      rc = kErrorInvalidValue;
    }
  }
  if (s.tracing()) {
    s.Trace("rtFreeHost rc=%d ptr=0x%" PRIxPTR "%s%s", rc, addr, note, InjectedSuffix(injected));
  }
  return rc;
}

}  // extern "C"
