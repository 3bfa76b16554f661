// tuskel report --sqlite FILE: the launches and their non-zero counters as one SQLite
// database, written while the report is built. The database is written in one
// transaction as a FileReplacement of FILE: FILE is either the old file or the whole new
// database.
//
//   meta(key TEXT PRIMARY KEY, value TEXT)        word_size, kernel_filter, schema
//   runs(id INTEGER PRIMARY KEY, path TEXT)       one per data directory, in order
//   processes(id INTEGER PRIMARY KEY, run, directory, manifest, host, pid, ppid, rank,
//             command_line, start_time_ns, version, aggregate, launches_seen,
//             launches_recorded, launches_filtered, launches_never_written)
//                                                 one per process; directory is its
//                                                 process directory, command_line a JSON
//                                                 array; NULL where no manifest tells
//   launches(id INTEGER PRIMARY KEY, run, kernel, launch, file, bytes, nonzero,
//            sum, sum_text, max, max_text, all_zero, summed, launches, process,
//            launch_index, stream, block_dim, launch_time_ns, dump_time_ns)
//                                                 one per result file; a summed file has
//                                                 summed 1 and launch NULL, launches is
//                                                 the launches it holds (NULL unknown)
//   counters(launch, idx, value, value_text)      non-zero counters only
//   kernel_spread(kernel, processes, min, min_text, median, max, max_text, max_run,
//                 max_to_median, max_process)     with several processes: each
//                 kernel's total over them (Spread), max_run the process's run
//
// A count fits SQLite's INTEGER when it is below 2^63. sum, max and value hold the count
// when it fits and NULL when it does not; sum_text and max_text always hold the count in
// exact decimal, value_text only when value is NULL. Names are stored as UTF-8
// (Utf8Text).
#pragma once

#include <string>
#include <vector>

#include "tools/file_replacement.h"
#include "tools/report_model.h"

struct sqlite3;
struct sqlite3_stmt;

namespace tuskel {
namespace cli {

class SqliteExport : public LaunchSink {
 public:
  SqliteExport() = default;
  SqliteExport(const SqliteExport&) = delete;
  SqliteExport& operator=(const SqliteExport&) = delete;
  // Without a successful Commit, the temporary file is removed and FILE left as it was.
  ~SqliteExport() override;

  // Creates the temporary database with its tables and the runs; false with *error.
  bool Open(const std::string& path, const std::vector<std::string>& dirs,
            const ReportSettings& settings, std::string* error);
  void Launch(const LaunchSummary& launch, const std::vector<LaunchCounter>& counters) override;
  // Adds the processes of the built report.
  void AddProcesses(const Report& report);
  // Adds every kernel's spread over the processes of the built report.
  void AddSpread(const Report& report);
  // Adds the indexes, commits, and puts the database in FILE's place; false with *error
  // (also for a failure while launches were added).
  bool Commit(std::string* error);

 private:
  bool Exec(const char* sql);
  void Fail(const std::string& what);
  void Close();

  sqlite3* db_ = nullptr;
  sqlite3_stmt* insert_launch_ = nullptr;
  sqlite3_stmt* insert_counter_ = nullptr;
  FileReplacement file_;
  std::string error_;  // the first failure
};

}  // namespace cli
}  // namespace tuskel
