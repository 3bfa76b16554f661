/*
 * Streams a report into a temporary SQLite database that replaces the target file only at the end.
 * Open creates the tables and prepares two INSERT statements that Launch reuses for each result
 * file and its counters; AddProcesses and AddSpread need the built report and so come after the
 * launches, and Commit comes last. The first failure is kept in error_ and turns the later steps
 * into no-ops, so a caller may ignore failures in between and learn of them from Commit. Row ids
 * of runs and processes are the report's zero-based indexes plus one.
 */
#include "tools/report_sqlite.h"

#include <sqlite3.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "tools/text_escape.h"
#include "utils/file_size_signal.h"

namespace tuskel {
namespace cli {
namespace {

// A column added here also needs its name, a placeholder and a bind call in the INSERT that fills
// the table. Until then it stays NULL, or the insert fails if it is NOT NULL.
const char kSchema[] =
    "CREATE TABLE meta(key TEXT PRIMARY KEY, value TEXT NOT NULL);"
    "CREATE TABLE runs(id INTEGER PRIMARY KEY, path TEXT NOT NULL);"
    "CREATE TABLE processes(id INTEGER PRIMARY KEY, run INTEGER NOT NULL REFERENCES runs(id),"
    " directory TEXT, manifest TEXT, host TEXT, pid INTEGER, ppid INTEGER, rank INTEGER,"
    " command_line TEXT, start_time_ns INTEGER, version TEXT, aggregate TEXT,"
    " launches_seen INTEGER, launches_recorded INTEGER, launches_filtered INTEGER,"
    " launches_never_written INTEGER);"
    "CREATE TABLE launches(id INTEGER PRIMARY KEY, run INTEGER NOT NULL REFERENCES runs(id),"
    " kernel TEXT NOT NULL, launch INTEGER, file TEXT NOT NULL,"
    " bytes INTEGER NOT NULL, nonzero INTEGER NOT NULL, sum INTEGER, sum_text TEXT NOT NULL,"
    " max INTEGER, max_text TEXT NOT NULL, all_zero INTEGER NOT NULL, summed INTEGER NOT NULL,"
    " launches INTEGER, process INTEGER NOT NULL REFERENCES processes(id),"
    " launch_index INTEGER, stream TEXT, block_dim INTEGER, launch_time_ns INTEGER,"
    " dump_time_ns INTEGER);"
    "CREATE TABLE counters(launch INTEGER NOT NULL REFERENCES launches(id),"
    " idx INTEGER NOT NULL, value INTEGER, value_text TEXT);"
    "CREATE TABLE kernel_spread(kernel TEXT PRIMARY KEY, processes INTEGER NOT NULL,"
    " min INTEGER, min_text TEXT NOT NULL, median REAL NOT NULL, max INTEGER,"
    " max_text TEXT NOT NULL, max_run INTEGER NOT NULL REFERENCES runs(id),"
    " max_to_median REAL, max_process INTEGER NOT NULL REFERENCES processes(id));";

// Built after the rows are in: cheaper than keeping them up to date row by row.
const char kIndexes[] =
    "CREATE INDEX counters_by_launch ON counters(launch, idx);"
    "CREATE INDEX launches_by_run ON launches(run);"
    "CREATE INDEX launches_by_kernel ON launches(kernel);"
    "CREATE INDEX launches_by_process ON launches(process);";

// The largest value of a signed 64-bit INTEGER, 9223372036854775807. One more would come out
// negative after the cast in BindCount, so it is stored as NULL instead.
constexpr Count kIntegerLimit = static_cast<Count>(INT64_MAX);

// Binds the count at column as INTEGER when it fits, else NULL.
void BindCount(sqlite3_stmt* statement, int column, Count value) {
  if (value <= kIntegerLimit) {
    sqlite3_bind_int64(statement, column, static_cast<sqlite3_int64>(value));
  } else {
    sqlite3_bind_null(statement, column);
  }
}

// SQLITE_TRANSIENT makes SQLite copy the bytes during the call, so callers may pass temporaries
// such as the result of std::to_string. The text is stored as given: names have to go through
// Utf8Text first.
void BindText(sqlite3_stmt* statement, int column, const std::string& text) {
  sqlite3_bind_text(statement, column, text.data(), static_cast<int>(text.size()),
                    SQLITE_TRANSIENT);
}

// A value a manifest may not tell: NULL when absent (or beyond INTEGER).
void BindOptional(sqlite3_stmt* statement, int column, const std::optional<uint64_t>& value) {
  if (value) {
    BindCount(statement, column, *value);
  } else {
    sqlite3_bind_null(statement, column);
  }
}

// An empty string stands for a value that was not told and becomes NULL. Unlike BindText, this
// converts the text to UTF-8 itself.
void BindOptionalText(sqlite3_stmt* statement, int column, const std::string& text) {
  if (text.empty()) {
    sqlite3_bind_null(statement, column);
  } else {
    BindText(statement, column, Utf8Text(text));
  }
}

// The separator is added once json holds more than the opening bracket, so the first word gets
// none and an empty command line gives "[]".
std::string CommandLineJson(const std::vector<std::string>& words) {
  std::string json = "[";
  for (const auto& word : words) json += (json.size() > 1 ? ", " : "") + JsonString(word);
  return json + "]";
}

// "disk I/O error" says less than the system's reason, which SQLite does not keep for a
// failed write: the causes that ordinary use meets are told by its code and the file
// size limit.
std::string SystemReason(sqlite3* db, const std::string& file) {
  const int code = sqlite3_extended_errcode(db);
  if (code == SQLITE_FULL) return std::strerror(ENOSPC);
  struct stat st;
  // The question is whether the file could grow by one more byte: a file stopped by the limit may
  // end exactly at it, and its present size alone would still be within the limit.
  if ((code == SQLITE_IOERR_WRITE || code == SQLITE_IOERR_TRUNCATE) &&
      stat(file.c_str(), &st) == 0 &&
      utils::BeyondFileSizeLimit(static_cast<uint64_t>(st.st_size) + 1)) {
    return std::strerror(EFBIG);
  }
  // Zero means that SQLite noted no system error; the empty result then makes Fail leave the
  // reason out.
  if (const int system = sqlite3_system_errno(db)) return std::strerror(system);
  return "";
}

}  // namespace

// The body runs before the members are destroyed, so the database is closed before file_ is.
SqliteExport::~SqliteExport() { Close(); }

// Statements go first, because sqlite3_close refuses to close a connection that still has
// unfinalized ones. Finalizing a null statement does nothing, so this also works after Commit or a
// failed Open.
void SqliteExport::Close() {
  sqlite3_finalize(insert_launch_);
  sqlite3_finalize(insert_counter_);
  insert_launch_ = insert_counter_ = nullptr;
  if (db_ != nullptr) sqlite3_close(db_);
  db_ = nullptr;
}

// Keeps the first failure only, since later ones are often just its consequences. Call it before
// any other use of the connection, as sqlite3_errmsg tells of the latest call. A full disk reads
// like "SQLite: database or disk is full: No space left on device".
void SqliteExport::Fail(const std::string& what) {
  if (!error_.empty()) return;
  error_ = what;
  if (db_ == nullptr) return;
  error_ += std::string(": ") + sqlite3_errmsg(db_);
  const std::string reason = SystemReason(db_, file_.temporary_path());
  if (!reason.empty()) error_ += ": " + reason;
}

// Runs all statements in sql, in order, up to the first that fails. After an earlier failure
// nothing runs, which also keeps a null db_ away from SQLite in Commit.
bool SqliteExport::Exec(const char* sql) {
  if (!error_.empty()) return false;
  if (sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) != SQLITE_OK) {
    Fail("SQLite");
    return false;
  }
  return true;
}

bool SqliteExport::Open(const std::string& path, const std::vector<std::string>& dirs,
                        const ReportSettings& settings, std::string* error) {
  if (!file_.Begin(path, error)) return false;
  // Without SQLITE_OPEN_CREATE the temporary file must already exist once Begin has succeeded.
  // SQLite takes an empty file as a new database.
  if (sqlite3_open_v2(file_.temporary_path().c_str(), &db_, SQLITE_OPEN_READWRITE, nullptr) !=
      SQLITE_OK) {
    // SQLite usually hands back a connection even when opening fails. Fail reads the message from
    // it, and Close releases it later.
    Fail("SQLite");
    *error = error_;
    return false;
  }
  // No journal: until the rename nobody else sees the file, and a failure discards it.
  Exec("PRAGMA journal_mode=OFF; PRAGMA synchronous=OFF; BEGIN;");
  Exec(kSchema);
  sqlite3_stmt* meta = nullptr;
  sqlite3_stmt* run = nullptr;
  // After a failed Exec nothing is prepared and meta and run stay null. The loops below test
  // error_ before they touch them.
  if (error_.empty() &&
      (sqlite3_prepare_v2(db_, "INSERT INTO meta(key, value) VALUES (?, ?)", -1, &meta, nullptr) !=
           SQLITE_OK ||
       sqlite3_prepare_v2(db_, "INSERT INTO runs(id, path) VALUES (?, ?)", -1, &run, nullptr) !=
           SQLITE_OK ||
       sqlite3_prepare_v2(db_,
                          "INSERT INTO launches(run, kernel, launch, file, bytes, nonzero, sum, "
                          "sum_text, max, max_text, all_zero, summed, launches, process, "
                          "launch_index, stream, block_dim, launch_time_ns, dump_time_ns) "
                          "VALUES (?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?)",
                          -1, &insert_launch_, nullptr) != SQLITE_OK ||
       sqlite3_prepare_v2(db_,
                          "INSERT INTO counters(launch, idx, value, value_text) VALUES (?,?,?,?)",
                          -1, &insert_counter_, nullptr) != SQLITE_OK)) {
    Fail("SQLite");
  }
  const std::pair<std::string, std::string> kMeta[] = {
      {"schema", "3"},
      {"word_size", std::to_string(settings.word_size)},
      {"kernel_filter", Utf8Text(settings.filter.expression())}};
  for (const auto& [key, value] : kMeta) {
    if (!error_.empty()) break;
    BindText(meta, 1, key);
    BindText(meta, 2, value);
    if (sqlite3_step(meta) != SQLITE_DONE) Fail("SQLite");
    sqlite3_reset(meta);
  }
  for (size_t d = 0; d < dirs.size() && error_.empty(); ++d) {
    // Directory 0 becomes run 1. Launch, AddProcesses and AddSpread add the same one when they
    // refer to a run.
    sqlite3_bind_int64(run, 1, static_cast<sqlite3_int64>(d + 1));
    BindText(run, 2, Utf8Text(dirs[d]));
    if (sqlite3_step(run) != SQLITE_DONE) Fail("SQLite");
    sqlite3_reset(run);
  }
  sqlite3_finalize(meta);
  sqlite3_finalize(run);
  if (!error_.empty()) {
    *error = error_;
    return false;
  }
  return true;
}

// Adds one launches row and a counters row for each entry of counters. There is no return value,
// so a failure waits in error_ for Commit.
void SqliteExport::Launch(const LaunchSummary& launch, const std::vector<LaunchCounter>& counters) {
  if (!error_.empty()) return;
  sqlite3_stmt* s = insert_launch_;
  sqlite3_bind_int64(s, 1, static_cast<sqlite3_int64>(launch.directory + 1));
  BindText(s, 2, Utf8Text(launch.kernel));
  if (launch.summed) {
    sqlite3_bind_null(s, 3);
  } else {
    sqlite3_bind_int64(s, 3, launch.launch);
  }
  BindText(s, 4, Utf8Text(launch.file));
  sqlite3_bind_int64(s, 5, static_cast<sqlite3_int64>(launch.bytes));
  sqlite3_bind_int64(s, 6, static_cast<sqlite3_int64>(launch.nonzero));
  BindCount(s, 7, launch.sum);
  BindText(s, 8, ToDecimal(launch.sum));
  BindCount(s, 9, launch.max);
  BindText(s, 10, std::to_string(launch.max));
  sqlite3_bind_int(s, 11, launch.AllZero() ? 1 : 0);
  sqlite3_bind_int(s, 12, launch.summed ? 1 : 0);
  BindOptional(s, 13, launch.launches);
  // This process row does not exist yet: AddProcesses inserts it later, from the same index plus
  // one. That works because SQLite checks REFERENCES only when foreign_keys is on, and no
  // statement here turns it on.
  sqlite3_bind_int64(s, 14, static_cast<sqlite3_int64>(launch.process + 1));
  const std::optional<ManifestFile>& described = launch.described;
  BindOptional(s, 15, described ? described->launch_index : std::nullopt);
  BindOptionalText(s, 16, described ? described->stream : "");
  BindOptional(s, 17, described ? described->block_dim : std::nullopt);
  BindOptional(s, 18, described ? described->launch_time_ns : std::nullopt);
  BindOptional(s, 19, described ? described->dump_time_ns : std::nullopt);
  const int launched = sqlite3_step(s);
  // The result of the step is kept first; the reset then readies the statement for the next
  // launch.
  sqlite3_reset(s);
  if (launched != SQLITE_DONE) {
    Fail("SQLite");
    return;
  }
  // The INSERT names no id, so SQLite chose one. It must be read before the loop, as each counter
  // row inserted there changes the last rowid.
  const sqlite3_int64 id = sqlite3_last_insert_rowid(db_);
  sqlite3_stmt* c = insert_counter_;
  for (const auto& counter : counters) {
    sqlite3_bind_int64(c, 1, id);
    sqlite3_bind_int64(c, 2, static_cast<sqlite3_int64>(counter.index));
    BindCount(c, 3, counter.value);
    // Bindings survive sqlite3_reset. Without the explicit NULL, a small count that follows one of
    // 2^63 or more would be stored with that count's text.
    if (counter.value <= kIntegerLimit) {
      sqlite3_bind_null(c, 4);
    } else {
      BindText(c, 4, std::to_string(counter.value));
    }
    const int added = sqlite3_step(c);
    sqlite3_reset(c);
    if (added != SQLITE_DONE) {
      Fail("SQLite");
      return;
    }
  }
}

// Adds one row per process in the order of report.processes, which gives the ids that the launches
// rows already refer to.
void SqliteExport::AddProcesses(const Report& report) {
  if (!error_.empty()) return;
  sqlite3_stmt* s = nullptr;
  if (sqlite3_prepare_v2(db_,
                         "INSERT INTO processes(id, run, directory, manifest, host, pid, ppid, "
                         "rank, command_line, start_time_ns, version, aggregate, launches_seen, "
                         "launches_recorded, launches_filtered, launches_never_written) VALUES "
                         "(?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?)",
                         -1, &s, nullptr) != SQLITE_OK) {
    Fail("SQLite");
    return;
  }
  for (size_t i = 0; i < report.processes.size(); ++i) {
    const Process& p = report.processes[i];
    // Clears what the previous process left bound, so that a process without a manifest gets NULL
    // and not its predecessor's host or counts.
    for (int column = 1; column <= 16; ++column) sqlite3_bind_null(s, column);
    sqlite3_bind_int64(s, 1, static_cast<sqlite3_int64>(i + 1));
    sqlite3_bind_int64(s, 2, static_cast<sqlite3_int64>(p.directory + 1));
    BindOptionalText(s, 3, p.subdirectory);
    BindOptionalText(s, 4, p.manifest);
    if (p.described) {
      const ManifestProcess& d = *p.described;
      BindText(s, 5, Utf8Text(d.host));
      BindCount(s, 6, d.pid);
      BindOptional(s, 7, d.ppid);
      BindOptional(s, 8, p.rank);
      BindText(s, 9, CommandLineJson(d.command_line));
      BindOptional(s, 10, d.start_time_ns);
      BindOptionalText(s, 11, d.version);
      BindOptionalText(s, 12, d.aggregate);
    }
    // Tested apart from described: a manifest can describe its process and still lack the closing
    // counts.
    if (p.end) {
      BindCount(s, 13, p.end->launches_seen);
      BindCount(s, 14, p.end->launches_recorded);
      BindCount(s, 15, p.end->launches_filtered);
      BindCount(s, 16, p.end->launches_never_written);
    }
    const int added = sqlite3_step(s);
    sqlite3_reset(s);
    if (added != SQLITE_DONE) {
      Fail("SQLite");
      break;
    }
  }
  sqlite3_finalize(s);
}

void SqliteExport::AddSpread(const Report& report) {
  if (!error_.empty()) return;
  sqlite3_stmt* s = nullptr;
  if (sqlite3_prepare_v2(db_,
                         "INSERT INTO kernel_spread(kernel, processes, min, min_text, median, max,"
                         " max_text, max_run, max_to_median, max_process)"
                         " VALUES (?,?,?,?,?,?,?,?,?,?)",
                         -1, &s, nullptr) != SQLITE_OK) {
    Fail("SQLite");
    return;
  }
  for (const auto& kernel : report.kernels) {
    // Kernels without a spread get no row.
    if (!kernel.spread) continue;
    const Spread& spread = *kernel.spread;
    BindText(s, 1, Utf8Text(kernel.name));
    sqlite3_bind_int64(s, 2, static_cast<sqlite3_int64>(spread.processes));
    BindCount(s, 3, spread.min);
    BindText(s, 4, ToDecimal(spread.min));
    // The median is kept doubled so that the middle of two counts stays a whole number: for 3 and
    // 4 it is 7, stored here as 3.5.
    sqlite3_bind_double(s, 5, static_cast<double>(spread.median_twice) / 2);
    BindCount(s, 6, spread.max);
    BindText(s, 7, ToDecimal(spread.max));
    // max_process is an index into report.processes; the run comes from that process's directory.
    const size_t run = report.processes[spread.max_process].directory + 1;
    sqlite3_bind_int64(s, 8, static_cast<sqlite3_int64>(run));
    if (const std::optional<double> ratio = spread.MaxToMedian()) {
      sqlite3_bind_double(s, 9, *ratio);
    } else {
      sqlite3_bind_null(s, 9);
    }
    sqlite3_bind_int64(s, 10, static_cast<sqlite3_int64>(spread.max_process + 1));
    const int added = sqlite3_step(s);
    sqlite3_reset(s);
    if (added != SQLITE_DONE) {
      Fail("SQLite");
      break;
    }
  }
  sqlite3_finalize(s);
}

// The order matters: indexes, COMMIT, finalized statements, closed connection, and only then the
// replacement, so that the file is complete when it takes its place.
bool SqliteExport::Commit(std::string* error) {
  // Covers a Commit without a successful Begin, which would otherwise have no failure to tell of.
  if (db_ == nullptr && error_.empty()) error_ = "not open";
  Exec(kIndexes);
  Exec("COMMIT;");
  sqlite3_finalize(insert_launch_);
  sqlite3_finalize(insert_counter_);
  insert_launch_ = insert_counter_ = nullptr;
  if (db_ != nullptr && sqlite3_close(db_) != SQLITE_OK) Fail("SQLite");
  db_ = nullptr;
  std::string reason;
  // Skipped after any failure, so an incomplete database never replaces the old file.
  if (error_.empty() && !file_.Commit(&reason)) error_ = reason;
  if (!error_.empty()) {
    *error = error_;
    return false;
  }
  return true;
}

}  // namespace cli
}  // namespace tuskel
