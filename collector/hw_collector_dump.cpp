// The result dumps (the launch protocol, collector/hw_collector.h): after a successful
// synchronisation each counter buffer it covers is copied back to the host, released on
// the device and written as "<entry name>.bin" into the data directory. The dump takes
// the launches it covers out of the registry under the collector's lock, then copies,
// writes and releases them without the lock, so that launches and dumps of other streams
// go on meanwhile; the launches it does not cover (another thread's, still on their way)
// stay recorded, with their buffers, for a later synchronisation. The summed records it
// covers are written after them (collector/hw_collector_summed_dump.cpp).
//
// Each entry is dumped at most once: its buffer pointer is cleared the moment the
// buffer is released. When the dump is given up for an exception, the take is ended all
// the same: the entries not yet released go back to the registry, in front of their
// stream's launches, for the next synchronisation that covers them, and the released
// ones are forgotten, so nothing is copied or released twice. When the runtime cannot
// stage or copy a buffer, the entry's data is lost with a WARNING, but the device buffer
// is still released; when rtFree fails the buffer is counted as gone and no file is
// written for it either, since the runtime no longer vouches for what was copied. A data
// directory that is not the user's own, or that cannot be looked at, gets no file
// either: each entry's buffer is released with a WARNING.

#include <string>
#include <utility>
#include <vector>

#include "collector/dump_steps.h"
#include "collector/hw_collector.h"
#include "collector/log.h"
#include "collector/manifest_lines.h"
#include "utils/result_file.h"

namespace fs = std::filesystem;

namespace {

using tuskel::dump::DumpTarget;

// One entry: stage, copy, release the device buffer, write the file, release the stage,
// and with the manifest on its line.
void DumpEntry(DumpTarget& target, rtStream_t stream, RecordedLaunch& entry, bool announce) {
  if (entry.buffer == nullptr) return;  // nothing to write or release
  // Built before any runtime call, so a failure here leaves the entry for a later dump.
  const std::string entry_text = entry.EntryName();
  const char* entry_name = entry_text.c_str();
  const std::string file_name = tuskel::result_file::FileName(entry_text);

  if (announce) {
    LOG_DEBUG("Dump data for pair %s : %p\n", tuskel::result_file::FileStem(entry_text).c_str(),
              entry.buffer);
  }
  if (tuskel::dump::NoFileFor(target, entry_name, entry.buffer)) return;
  tuskel::dump::HostBuffer host(entry_name);
  if (!tuskel::dump::CopyBack(entry_name, entry.buffer, host)) return;
  // Every entry name of a process is its own, so a file that stood at the name came from
  // elsewhere.
  if (!tuskel::dump::WriteResultFile(target.path() / file_name, host.get(), true)) return;
  HwCollector& collector = target.collector();
  if (!collector.manifest_on()) return;
  tuskel::manifest::FileFacts facts;
  facts.file = file_name;
  facts.kernel = entry.kernel;
  facts.recorded_name = entry_text;
  facts.launch_number = entry.number;
  facts.stream = stream;
  facts.details = collector.DetailsOf(entry);
  facts.dump_time_ns = tuskel::manifest::NowNs();
  collector.WriteManifestLine(target.use().directory, tuskel::manifest::FileLine(facts));
}

// Writes the stream's taken launches in their order.
void DumpLaunches(DumpTarget& target, Collector::TakenStream& taken, bool announce) {
  for (RecordedLaunch& entry : taken.launches) DumpEntry(target, taken.stream, entry, announce);
}

// Buffers of launches that could not be recorded have no file; their launches are
// finished once a synchronisation that covers them has returned, so they go back to the
// runtime.
void ReleaseUnrecorded(std::vector<UnrecordedBuffer>& buffers) {
  for (UnrecordedBuffer& kept : buffers) {
    if (kept.buffer != nullptr) {
      tuskel::dump::ReleaseDeviceBuffer("an unrecorded launch", kept.buffer);
    }
  }
}

// A take of the registry, ended on every way out of the dump.
class DumpTake {
 public:
  DumpTake(Collector& registry, Collector::TakenLaunches taken)
      : registry_(registry), taken_(std::move(taken)) {}
  ~DumpTake() { registry_.FinishTake(taken_); }
  DumpTake(const DumpTake&) = delete;
  DumpTake& operator=(const DumpTake&) = delete;
  Collector::TakenLaunches& taken() { return taken_; }
  std::vector<Collector::TakenStream>& streams() { return taken_.streams; }

 private:
  Collector& registry_;
  Collector::TakenLaunches taken_;
};

}  // namespace

HwCollector::SyncPoint HwCollector::BeginSync() { return PointNow(&Use::LaunchesInFlight); }

void HwCollector::DumpStreamResults(rtStream_t stream, const SyncPoint* since) {
  DumpTarget target(*this);
  DumpTake take(*this, TakeCovered(stream, since != nullptr ? *since : BeginSync()));
  LOG_DEBUG("Dumping stream results for stream %p\n", stream);
  for (TakenStream& taken : take.streams()) ReleaseUnrecorded(taken.unrecorded);
  for (TakenStream& taken : take.streams()) DumpLaunches(target, taken, false);
  DumpSummed(target, take.taken().summed);
}

void HwCollector::DumpDeviceResults(const SyncPoint* since) {
  DumpTarget target(*this);
  // In ascending order of the handle, so the null stream comes first.
  DumpTake take(*this, TakeAllCovered(since != nullptr ? *since : BeginSync()));
  for (TakenStream& taken : take.streams()) DumpLaunches(target, taken, true);
  for (TakenStream& taken : take.streams()) ReleaseUnrecorded(taken.unrecorded);
  DumpSummed(target, take.taken().summed);
}
