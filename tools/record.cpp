// tuskel record: runs a program with the collector preloaded and configured, passes
// signals on to it, and ends as it ended: with its exit status, or by its signal.
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <optional>
#include <string>

#include "tools/cli.h"
#include "tools/job_rank.h"
#include "tools/record_child.h"
#include "tools/record_claim.h"
#include "tools/record_environment.h"
#include "tools/record_filters.h"
#include "tools/record_options.h"
#include "tools/record_output_dir.h"
#include "tools/record_program.h"
#include "tools/record_progress.h"
#include "tools/record_snapshot.h"
#include "tools/record_summary.h"

namespace tuskel {
namespace cli {

int RecordMain(int argc, char** argv) {
  RecordOptions options;
  if (int status = ParseRecordOptions(argc, argv, &options)) return status;
  if (options.help) {
    std::fputs(kRecordUsage, stdout);
    return 0;
  }
  CollectorSetup setup;
  if (int status = ChooseToolChain(options, &setup.tool)) return status;
  if (int status = ChooseLaunchFilters(options, &setup.filters)) return status;
  if (int status = FindRewriter(options.rewriter, &setup.rewriter)) return status;
  if (int status = CheckToolChainPrograms(setup.tool)) return status;
  if (int status = FindCollectorLibrary(&setup.library)) return status;
  // Checked before the data directory is made, so a mistyped command leaves nothing.
  std::string program;
  if (int status = FindRecordedProgram(options.program[0], &program)) return status;
  // A rank of a job gets a directory of its own in the job's directory by default.
  const JobRank job_rank = ProcessJobRank();
  std::optional<std::string> output = options.output;
  if (!output && !JobRankDirectory(job_rank).empty()) output = JobRankDirectory(job_rank);
  if (int status = MakeOutputDirectory(output, &setup.dir)) return status;
  if (int status = ClaimForRank(setup.dir, job_rank)) return status;
  // Coarse, as file times are, so that no file written after it seems older.
  timespec started = {};
  clock_gettime(CLOCK_REALTIME_COARSE, &started);
  const DirectorySnapshot before = SnapshotDirectory(setup.dir);
  std::unique_ptr<ProgressLine> progress;
  const bool terminal = isatty(STDERR_FILENO) == 1;
  if (terminal || options.progress) {
    progress =
        std::make_unique<ProgressLine>(STDERR_FILENO, terminal, DataPathOf(setup.dir), started);
  }

  int wait_status = 0;
  if (int status = RunChild(program, options.program, ChildEnvironment(options, setup),
                            progress.get(), &wait_status)) {
    return status;
  }
  RunEnd end;
  end.term_signal = TermSignal(wait_status);
  end.filtered = setup.filters.Any();
  PrintSummary(setup.dir, before, end);
  return EndLikeProgram(wait_status);
}

}  // namespace cli
}  // namespace tuskel
