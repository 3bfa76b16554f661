// The summed mode's side of a dump (the launch protocol, collector/hw_collector.h): each
// summed record that the synchronisation covers is copied back once and released, its
// words are added into the process's sums for its kernel (collector/kernel_sums.h), and
// the kernel's summed file "<kernel>.sum.bin" is written whole from the sums, once per
// kernel and dump, with its manifest line. A record whose copy fails adds nothing (with
// the WARNING of the failed step); the file then still holds every sum added before.
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "collector/dump_steps.h"
#include "collector/hw_collector.h"
#include "collector/log.h"
#include "collector/manifest_lines.h"
#include "utils/result_file.h"

namespace {

struct RecordOnStream {
  rtStream_t stream;
  SummedLaunches* record;
};

}  // namespace

void HwCollector::DumpSummed(tuskel::dump::DumpTarget& target, std::vector<TakenSummed>& taken) {
  if (taken.empty()) return;
  // By kernel, so that a device synchronisation writes each kernel's file once.
  std::map<std::string_view, std::vector<RecordOnStream>> by_kernel;
  for (TakenSummed& stream : taken) {
    for (SummedLaunches& record : stream.records) {
      if (record.buffer != nullptr) by_kernel[record.kernel].push_back({stream.stream, &record});
    }
  }
  for (auto& [kernel, records] : by_kernel) {
    const std::string file_name = tuskel::result_file::SummedFileName(kernel);
    const char* entry_name = file_name.c_str();
    tuskel::KernelSums::Locked sum = sums_.Lock(kernel);
    bool added = false;
    for (const RecordOnStream& on : records) {
      SummedLaunches& record = *on.record;
      LOG_DEBUG("Dump data for %llu launches of %s : %p\n",
                static_cast<unsigned long long>(record.launches), entry_name, record.buffer);
      if (tuskel::dump::NoFileFor(target, entry_name, record.buffer)) continue;
      tuskel::dump::HostBuffer host(entry_name);
      if (!tuskel::dump::CopyBack(entry_name, record.buffer, host)) continue;
      added |= sum.Add(static_cast<const uint64_t*>(host.get()), record.launches, record.first,
                       on.stream);
    }
    if (!added) continue;
    // Rewritten by every dump that adds to it; only its first writing in the process may
    // find a file that another process or run left.
    if (!tuskel::dump::WriteResultFile(target.path() / file_name, sum.sum().words,
                                       !sum.sum().file_written)) {
      continue;
    }
    sum.MarkWritten();
    if (!manifest_on()) continue;
    tuskel::manifest::FileFacts facts;
    facts.file = file_name;
    facts.kernel = kernel;
    facts.recorded_name = std::string(kernel);
    facts.per_launch = false;
    facts.stream = sum.sum().first_stream;
    facts.details = &sum.sum().first;
    facts.launches = sum.sum().launches;
    facts.dump_time_ns = tuskel::manifest::NowNs();
    WriteManifestLine(target.use().directory, tuskel::manifest::FileLine(facts));
  }
}
