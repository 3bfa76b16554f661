// The one collector object: configuration, instrumented binaries, extra launch
// arguments and the result dumps, on top of the kernel name registry.
//
// The launch protocol: one launch of the application, from its entry point to its result
// file. The files named here hold each step and point back to this comment.
//  1. Record (runtime/hw_runtime.cpp, LaunchFrame). The extra argument is made
//     (MakeExtraArg: a copy of the application's argument block that also carries the
//     address of a fresh, zeroed counter buffer), and the launch is recorded for its
//     stream with the next launch number and the buffer (the registry, collector/
//     collector.h) before the real call, which gets the extra argument applied. Only the
//     frame writes the application's rtArgsEx_t: it applies the block for the real call
//     and puts the application's values back when the call has returned.
//  2. In flight (LaunchInFlight, collector/hw_collector_lifetime.cpp). From before its
//     recording until the runtime's launch has returned, the launching thread's slot
//     names the buffer: the runtime has not seen the launch yet, so no synchronisation
//     that begins meanwhile can have waited for it.
//  3. Sync point (BeginSync, runtime/hw_runtime.cpp SyncFrame). Before the runtime's
//     synchronisation is called, the point is taken: the launch number then and the
//     buffers in flight then. The synchronisation covers the launches numbered before the
//     point that were not in flight at it, and nothing else.
//  4. Dump (collector/hw_collector_dump.cpp), only after the runtime's synchronisation
//     has succeeded. The covered launches are taken out of the registry under its lock
//     (Collector::TakeCovered for a stream, TakeAllCovered for the device; collector/
//     collector_takes.cpp); then, without the lock, each buffer is copied back and written
//     as one result file, so that launches and dumps of other streams go on meanwhile. The
//     launches a synchronisation does not cover stay recorded, with their buffers, for a
//     later one.
//  5. Release. The dump releases each taken buffer once, whether or not its file could be
//     written (a launch that could not be named, so never recorded, has its buffer
//     released without a file), and ends its take (Collector::FinishTake): what it could
//     not get to, given up for an exception, goes back to the registry for the next
//     synchronisation, and the synchronisation returns only once every launch it covers is
//     written, also those an earlier dump of the same stream took.
//
// The summed mode (TUSKEL_AGGREGATE=kernel) changes steps 1, 3 and 4; 2 and 5 hold as
// they stand.
//  1. The launches of one kernel on one stream share one buffer, held by the stream's
//     summed record of the kernel (Collector::ShareSummedByStub and ByTilingKey). The
//     block is made first; then, under the registry's lock, the launch takes the next
//     launch number, joins the kernel's open record on the stream (the record's latest
//     number becomes its own) and is marked in flight with the record's buffer before the
//     lock is let go. Only when the stream has no open record of the kernel is a fresh
//     buffer made, without the lock, and a new record begun with it under the lock again;
//     when another thread began one meanwhile, the launch joins that one and its fresh
//     buffer, never launched, goes back to the runtime.
//  3. A synchronisation covers a record when the latest launch that joined it was
//     numbered before the point and its buffer was not in flight at the point. Any launch
//     that shares the buffer and was still on its way, or that reached the runtime after
//     the synchronisation began, keeps the record out of the take: it stays, open, for a
//     later synchronisation, and the next launches of the kernel on the stream go on
//     sharing its buffer. A record taken leaves the registry under the lock, so a launch
//     after the take begins a new one with a fresh buffer: the launches use at most one
//     buffer per stream and kernel. (Threads that find no record at the same moment each
//     make a fresh buffer; all but the first give theirs back unlaunched.)
//  4. The dump copies each record it took back once, adds its words into the process's
//     running sums of its kernel (collector/kernel_sums.h) and writes the kernel's summed
//     file whole from them, once per kernel and dump (collector/
//     hw_collector_summed_dump.cpp).
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "collector/collector.h"
#include "collector/kernel_sums.h"
#include "collector/manifest.h"
#include "runtime/rt_api.h"
#include "utils/run_layout.h"

struct HwCollectorArguments {
  std::string data_path;
  std::string bolt_path;
  std::string tool_type;
  std::string bolt_flags;
  bool disable_jumpi_replacement = false;
  bool summed = false;             // TUSKEL_AGGREGATE=kernel
  bool manifest = false;           // TUSKEL_MANIFEST=1, and always in the summed mode
  bool process_directory = false;  // TUSKEL_PROCESS_DIRECTORY=1
};

namespace tuskel {
namespace dump {
class DumpTarget;
}  // namespace dump
}  // namespace tuskel

class HwCollector;

extern "C" {
extern HwCollector* collector;
}

class HwCollector : public Collector {
 public:
  // The singleton, created on first use; never null. Once it exists this is one load,
  // inline: the launch path asks for it several times per launch.
  static HwCollector* get() {
    HwCollector* existing = __atomic_load_n(&collector, __ATOMIC_ACQUIRE);
    return existing != nullptr ? existing : Create();
  }
  // The singleton if it exists, else null; never creates it.
  static HwCollector* existing() { return __atomic_load_n(&collector, __ATOMIC_ACQUIRE); }

  // One entry point call's use of the collector, held from before its first collector
  // step until it returns. While a use is held, the collector is not deleted; once
  // Close() has run, a new use is not admitted and the call goes along its plain path.
  // Costs two atomic operations on a counter of the calling thread's own.
  class Use {
   public:
    Use() noexcept;
    ~Use();
    Use(const Use&) = delete;
    Use& operator=(const Use&) = delete;
    bool admitted() const { return admitted_; }
    // Whether the calling thread held a use already: the call comes from inside the
    // collector's work or from inside a real runtime function that the collector called
    // (a runtime that reaches its own exported functions through the dynamic linker).
    bool nested() const { return nested_; }
    // Whether the entry point does its collector work: admitted and not nested. Any other
    // call only calls the real function with the arguments it was given and returns its
    // answer, so one launch of the application stays one launch number, one buffer and
    // one file however the runtime is built.
    bool collects() const { return admitted_ && !nested_; }

    struct Slot;
    // The buffers of the launches now between their recording and the runtime's return
    // from them, on every thread, sorted.
    static std::vector<void*> LaunchesInFlight();

   private:
    Slot* slot_ = nullptr;
    bool admitted_ = false;
    bool nested_ = false;
  };
  // Marks the calling thread's launch with this buffer as on its way to the runtime, from
  // before its recording until the runtime's launch has returned: a synchronisation that
  // another thread begins meanwhile cannot have waited for it, so its dump leaves the
  // buffer alone. Only within an admitted use.
  class LaunchInFlight {
   public:
    explicit LaunchInFlight(void* buffer) noexcept;
    // Marks nothing yet: the summed mode's registry marks the buffer under its lock (Mark).
    LaunchInFlight() noexcept : LaunchInFlight(nullptr) {}
    ~LaunchInFlight();
    // Names the calling thread's launch in flight; only inside a LaunchInFlight's life.
    static void Mark(void* buffer);
    LaunchInFlight(const LaunchInFlight&) = delete;
    LaunchInFlight& operator=(const LaunchInFlight&) = delete;

   private:
    Use::Slot* slot_ = nullptr;
    void* previous_ = nullptr;
  };

  // The point of a synchronisation that begins now (Collector::SyncPoint): taken before
  // the runtime's synchronisation is called; the dump that follows writes and releases
  // only what it covers, and leaves the others to a later synchronisation.
  SyncPoint BeginSync();

  // Installs the fork handlers, once; the library's load does so before any other code of
  // the application can install its own.
  static void InstallForkHandlers();

  // At unload: no use is admitted from now on; the collector is deleted at once when no
  // use is held, otherwise by the last use to end. Never waits.
  static void Close() noexcept;

  // Reads the configuration (and the log level) from the environment.
  HwCollector();
  // Takes the configuration as given and leaves the log level alone; for tests.
  explicit HwCollector(HwCollectorArguments arguments);
  ~HwCollector();
  HwCollector(const HwCollector&) = delete;
  HwCollector& operator=(const HwCollector&) = delete;

  void SetArguments();
  const HwCollectorArguments& arguments() const { return args_; }

  // The data directory as the collector may use it.
  struct DataDirectoryUse {
    enum class State {
      kUsable,
      kRefused,      // not the user's own: nothing goes in for the rest of the process
      kUnavailable,  // cannot be looked at (missing, for instance); `error` says why
      kNotMade,      // missing and could not be made; the lines are written
    };
    State state = State::kUnavailable;
    int error = 0;
    // Where the files go and the outside programs are pointed: when usable, the absolute
    // path that the data path resolved to when it was judged (with TUSKEL_PROCESS_DIRECTORY
    // =1, the process's own directory in it); otherwise the path at fault, for the
    // messages.
    std::string directory;
  };
  // Whether files may go into the data directory, and which directory that is. It is
  // judged once, before the first file goes in, and the verdict is kept together with the
  // resolved directory, so that every later file, read and command of the process is about
  // the directory that was checked, whatever the current directory is then. A directory
  // that is not the user's own gets one WARNING, with its owner, its mode and the reason;
  // below the WARNING level, one line on standard error per process says the same and
  // what to change. A path that cannot be looked at is not judged yet. With `make`, a
  // missing directory is made first (mode 0700).
  DataDirectoryUse UseDataDirectory(bool make);
  // The binary's object file in a usable data directory: its path, or "" after a
  // WARNING.
  std::string WriteObjectFile(const rtDevBinary_t* binary);

  // Instrumentation: a new record that the caller owns, or nullptr with a WARNING.
  rtDevBinary_t* Instrument(const rtDevBinary_t* binary);
  int InstrumentPOC(const std::string& object_path);
  int InstrumentQDX(const std::string& object_path);
  // TUSKEL_BOLT_FLAGS as the rewriter's part of a command line.
  std::string RewriterFlags() const;

  // Instrumented binaries kept per handle until the runtime lets go of them. A handle
  // that comes back from a registration with the same bytes counts one more registration,
  // and every record registered under it stays until the last one is unregistered.
  //
  // Keeps the record of a registration that the runtime accepted under the handle. When
  // the handle comes back with other bytes, the records kept for it are stale (the runtime
  // let go of it behind the collector's back): they are returned, for the caller to
  // release; otherwise nothing is.
  std::vector<const rtDevBinary_t*> AddInstrumentedBinary(const rtDevBinary_t* binary,
                                                          void* handle);
  // An unregistration's two halves, around the runtime's. Begin claims one registration
  // of the handle before the runtime's unregistration runs (false when none is kept), so
  // that a registration that gets the handle again meanwhile is told apart. End tells the
  // runtime's answer: on success, once no registration of the handle is left and no other
  // unregistration of it is on its way, its records leave the map and are returned for
  // the caller to release; on failure the claim is given back, as the runtime still
  // holds the registration.
  bool BeginUnregistration(void* handle);
  std::vector<const rtDevBinary_t*> EndUnregistration(void* handle, bool unregistered);
  void ReleaseInstrumentedBinary(const rtDevBinary_t* binary) const;

  // One launch's extra argument, as the launch frame applies it to the real call: the
  // extended block and its size, the counter buffer, and for a launch record the
  // tilingDataOffset that goes with the block. Nothing of the application's is changed
  // in making it. Null `block`: none could be made.
  struct ExtraArg {
    void* block = nullptr;
    uint32_t size = 0;
    void* buffer = nullptr;
    uint16_t tiling_data_offset = 0;
    uint32_t address_offset = 0;  // where the block carries the buffer's address
  };
  // The extended argument block and a fresh zeroed 16 MiB counter buffer. When the
  // buffer or the block cannot be obtained, whatever was obtained is released, a
  // WARNING is written and an ExtraArg with null block and buffer is returned.
  ExtraArg MakeExtraArg(const void* args, uint32_t size) const;
  ExtraArg MakeExtraArg(const rtArgsEx_t& argsInfo) const;
  // The block alone, with room for a buffer's address, which CarryBuffer puts in; null
  // block (after a WARNING) when it cannot be made.
  ExtraArg MakeExtraBlock(const void* args, uint32_t size) const;
  ExtraArg MakeExtraBlock(const rtArgsEx_t& argsInfo) const;
  static void CarryBuffer(ExtraArg* extra, void* buffer);
  // A fresh zeroed counter buffer, or null after a WARNING (nothing stays allocated).
  void* MakeCounterBuffer() const;
  void ReleaseExtraArg(void* extra_args) const;
  // What keeps a launch record from being extended, although the runtime may launch it:
  // MakeExtraArg's preconditions on the record, checked before it is called.
  enum class RecordFault { kNone, kNullArgs, kTilingOffsetsOutOfOrder };
  static RecordFault CheckLaunchRecord(const rtArgsEx_t& argsInfo);

  // fork: the prepare handler holds every lock across the fork (Collector::LockForFork).
  // The child is another process: ForgetAfterFork, with the locks held, lets go of the
  // parent's launches, sums and manifest, and names the child anew for its own files.
  // In the order a dump takes them: a kernel's sums, then the manifest's opening.
  void LockForFork() {
    sums_.LockForFork();
    manifest_.LockForFork();
    binaries_mutex_.lock();
    Collector::LockForFork();
  }
  void UnlockAfterFork() {
    Collector::UnlockAfterFork();
    binaries_mutex_.unlock();
    manifest_.UnlockAfterFork();
    sums_.UnlockAfterFork();
  }
  void ForgetAfterFork();

  // The summed mode and the manifest, as configured.
  bool summed() const { return args_.summed; }
  bool manifest_on() const { return args_.manifest; }
  // With the manifest on: a launch that the collector sees now, with its index and time;
  // and one that the launch filters leave out.
  LaunchDetails SeeLaunch();
  void CountFilteredLaunch() { manifest_.CountFiltered(); }
  // A line of the manifest, which is opened in the directory of the process's files first
  // when it is not open yet.
  void WriteManifestLine(const std::string& directory, const std::string& line);
  // Opens the manifest in the directory, if it is on and not open yet.
  void OpenManifest(const std::string& directory);

  // Result files for the recorded launches after a successful synchronisation: those the
  // synchronisation covers, or without `since` every launch but those in flight now.
  void DumpStreamResults(rtStream_t stream, const SyncPoint* since = nullptr);
  void DumpDeviceResults(const SyncPoint* since = nullptr);

 private:
  friend struct ForkHandlers;
  // The first get(): makes the collector, once, under a lock of its own.
  static HwCollector* Create();
  // Reads the collector's three variables of the run layout: the summed mode, the
  // manifest, the process directory.
  void SetRunLayout();
  // The summed records of a take, written (collector/hw_collector_summed_dump.cpp).
  void DumpSummed(tuskel::dump::DumpTarget& target, std::vector<TakenSummed>& taken);
  // The manifest's last line, at the collector's end.
  void EndManifest();
  // The registrations through the collector that the runtime answered with one handle.
  struct InstrumentedRegistrations {
    std::vector<const rtDevBinary_t*> records;  // one per registration, of the same bytes
    size_t registered = 0;                      // not claimed by an unregistration
    size_t unregistering = 0;                   // unregistrations on their way to the runtime
  };

  HwCollectorArguments args_;
  // Guards the instrumented binaries, which are the collector's own, not the registry's.
  std::mutex binaries_mutex_;
  std::map<void*, InstrumentedRegistrations> instrumented_binary_handle_map_;
  // The data directory's verdict once judged, with the resolved directory; null before.
  // Published once and deleted with the collector.
  struct DataDirectoryVerdict {
    DataDirectoryUse::State state;
    std::string directory;
  };
  std::atomic<const DataDirectoryVerdict*> data_directory_verdict_{nullptr};
  // The process as its directory and manifest are named: taken when the collector is made,
  // anew in the child of a fork.
  tuskel::run_layout::ProcessName process_;
  std::string host_;  // as the system names it
  tuskel::KernelSums sums_;
  tuskel::Manifest manifest_;
};
