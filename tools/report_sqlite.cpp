/*
 * Streams launches and their counters through prepared inserts into a temporary SQLite file, which
 * is finally renamed over the target. The order is Open, Launch for each launch, then Commit; one
 * transaction begun in Open spans them. The methods share error_: the first failure stays there,
 * later inserts are skipped, and Commit reports it. As long as temp_ holds a name, the destructor
 * unlinks that file.
 */
#include "tools/report_sqlite.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "tools/text_escape.h"

namespace tuskel {
namespace cli {
namespace {

// launches.id is an INTEGER PRIMARY KEY and so an alias of the rowid, which lets Launch leave it
// out of the insert and read it back afterwards.
const char kSchema[] =
    "CREATE TABLE meta(key TEXT PRIMARY KEY, value TEXT NOT NULL);"
    "CREATE TABLE runs(id INTEGER PRIMARY KEY, path TEXT NOT NULL);"
    "CREATE TABLE launches(id INTEGER PRIMARY KEY, run INTEGER NOT NULL REFERENCES runs(id),"
    " kernel TEXT NOT NULL, launch INTEGER NOT NULL, file TEXT NOT NULL,"
    " bytes INTEGER NOT NULL, nonzero INTEGER NOT NULL, sum INTEGER, sum_text TEXT NOT NULL,"
    " max INTEGER, max_text TEXT NOT NULL, all_zero INTEGER NOT NULL);"
    "CREATE TABLE counters(launch INTEGER NOT NULL REFERENCES launches(id),"
    " idx INTEGER NOT NULL, value INTEGER, value_text TEXT);";

// Built after the rows are in: cheaper than keeping them up to date row by row.
const char kIndexes[] =
    "CREATE INDEX counters_by_launch ON counters(launch, idx);"
    "CREATE INDEX launches_by_run ON launches(run);"
    "CREATE INDEX launches_by_kernel ON launches(kernel);";

// 2^63 - 1 = 9223372036854775807, the top of SQLite's signed 64-bit INTEGER. A count one higher is
// bound as NULL.
constexpr Count kIntegerLimit = static_cast<Count>(INT64_MAX);

// Binds the count at column as INTEGER when it fits, else NULL.
void BindCount(sqlite3_stmt* statement, int column, Count value) {
  if (value <= kIntegerLimit) {
    sqlite3_bind_int64(statement, column, static_cast<sqlite3_int64>(value));
  } else {
    sqlite3_bind_null(statement, column);
  }
}

void BindText(sqlite3_stmt* statement, int column, const std::string& text) {
  // SQLITE_TRANSIENT makes SQLite copy the bytes: callers pass temporaries that are gone before
  // sqlite3_step runs.
  sqlite3_bind_text(statement, column, text.data(), static_cast<int>(text.size()),
                    SQLITE_TRANSIENT);
}

}  // namespace

SqliteExport::~SqliteExport() {
  Close();
  // temp_ is empty until mkstemp has succeeded and again after the rename, so a finished database
  // is not touched here.
  if (!temp_.empty()) unlink(temp_.c_str());
}

void SqliteExport::Close() {
  // Statements go before the connection, since sqlite3_close refuses to close while one is
  // unfinalized. Finalizing null does nothing, so with the pointers cleared Close can run again
  // after Commit.
  sqlite3_finalize(insert_launch_);
  sqlite3_finalize(insert_counter_);
  insert_launch_ = insert_counter_ = nullptr;
  if (db_ != nullptr) sqlite3_close(db_);
  db_ = nullptr;
}

void SqliteExport::Fail(const std::string& what) {
  // Keeps the first failure, as later ones are often just its consequences. sqlite3_errmsg
  // describes the latest call on db_, so call this before making another that could replace the
  // message.
  if (!error_.empty()) return;
  error_ = what + (db_ != nullptr ? std::string(": ") + sqlite3_errmsg(db_) : std::string());
}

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
  path_ = path;
  struct stat st;
  if (stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    *error = "is a directory";
    return false;
  }
  // Beside FILE, so that the rename stays on one file system.
  std::string pattern = path + ".tmp-XXXXXX";
  // Replaces the X characters in place, so pattern then holds the real name.
  int fd = mkstemp(pattern.data());
  if (fd < 0) {
    *error = std::strerror(errno);
    return false;
  }
  temp_ = pattern;
  // mkstemp makes the file private; the database gets the mode a new file would.
  const mode_t mask = umask(0);
  umask(mask);
  // With a umask of 022 the mode becomes 0666 & ~022 = 0644.
  fchmod(fd, 0666 & ~mask);
  close(fd);

  // No create flag is needed: mkstemp has made the file, and SQLite takes an empty file as a new
  // database.
  if (sqlite3_open_v2(temp_.c_str(), &db_, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
    Fail("SQLite");
    *error = error_;
    return false;
  }
  // No journal: until the rename nobody else sees the file, and a failure discards it.
  Exec("PRAGMA journal_mode=OFF; PRAGMA synchronous=OFF; BEGIN;");
  Exec(kSchema);
  sqlite3_stmt* meta = nullptr;
  sqlite3_stmt* run = nullptr;
  // The chain stops at the first prepare that fails, so Fail reads the message of that one;
  // statements not reached stay null.
  if (error_.empty() &&
      (sqlite3_prepare_v2(db_, "INSERT INTO meta(key, value) VALUES (?, ?)", -1, &meta, nullptr) !=
           SQLITE_OK ||
       sqlite3_prepare_v2(db_, "INSERT INTO runs(id, path) VALUES (?, ?)", -1, &run, nullptr) !=
           SQLITE_OK ||
       sqlite3_prepare_v2(db_,
                          "INSERT INTO launches(run, kernel, launch, file, bytes, nonzero, sum, "
                          "sum_text, max, max_text, all_zero) VALUES (?,?,?,?,?,?,?,?,?,?,?)",
                          -1, &insert_launch_, nullptr) != SQLITE_OK ||
       sqlite3_prepare_v2(db_,
                          "INSERT INTO counters(launch, idx, value, value_text) VALUES (?,?,?,?)",
                          -1, &insert_counter_, nullptr) != SQLITE_OK)) {
    Fail("SQLite");
  }
  const std::pair<std::string, std::string> kMeta[] = {
      {"schema", "1"},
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
    // Run ids count from 1 in the order of dirs. Launch relies on this when it stores directory +
    // 1: dirs[0] is run 1.
    sqlite3_bind_int64(run, 1, static_cast<sqlite3_int64>(d + 1));
    BindText(run, 2, Utf8Text(dirs[d]));
    if (sqlite3_step(run) != SQLITE_DONE) Fail("SQLite");
    sqlite3_reset(run);
  }
  // Reached on failure too, so neither local statement outlives Open and blocks the close.
  sqlite3_finalize(meta);
  sqlite3_finalize(run);
  if (!error_.empty()) {
    *error = error_;
    return false;
  }
  return true;
}

void SqliteExport::Launch(const LaunchSummary& launch, const std::vector<LaunchCounter>& counters) {
  // After a failure further launches are dropped silently; the caller learns of it from Commit.
  if (!error_.empty()) return;
  sqlite3_stmt* s = insert_launch_;
  sqlite3_bind_int64(s, 1, static_cast<sqlite3_int64>(launch.directory + 1));
  BindText(s, 2, Utf8Text(launch.kernel));
  sqlite3_bind_int64(s, 3, launch.launch);
  BindText(s, 4, Utf8Text(launch.file));
  sqlite3_bind_int64(s, 5, static_cast<sqlite3_int64>(launch.bytes));
  sqlite3_bind_int64(s, 6, static_cast<sqlite3_int64>(launch.nonzero));
  BindCount(s, 7, launch.sum);
  BindText(s, 8, ToDecimal(launch.sum));
  BindCount(s, 9, launch.max);
  BindText(s, 10, std::to_string(launch.max));
  sqlite3_bind_int(s, 11, launch.AllZero() ? 1 : 0);
  const int launched = sqlite3_step(s);
  // Reset before the result is checked, which leaves the statement ready for the next launch.
  // After a failed step sqlite3_reset reports the same error again, so Fail still finds its
  // message.
  sqlite3_reset(s);
  if (launched != SQLITE_DONE) {
    Fail("SQLite");
    return;
  }
  // Must be read before the counter inserts, each of which changes the last rowid.
  const sqlite3_int64 id = sqlite3_last_insert_rowid(db_);
  sqlite3_stmt* c = insert_counter_;
  for (const auto& counter : counters) {
    sqlite3_bind_int64(c, 1, id);
    sqlite3_bind_int64(c, 2, static_cast<sqlite3_int64>(counter.index));
    BindCount(c, 3, counter.value);
    // One of the two columns is NULL: 7 is stored as (7, NULL), 2^63 as (NULL,
    // "9223372036854775808"). The NULL is bound explicitly because a reset keeps the bindings of
    // the previous row.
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

bool SqliteExport::Commit(std::string* error) {
  // With an error set, the Exec calls below return before they use the null connection.
  if (db_ == nullptr && error_.empty()) error_ = "not open";
  Exec(kIndexes);
  Exec("COMMIT;");
  sqlite3_finalize(insert_launch_);
  sqlite3_finalize(insert_counter_);
  insert_launch_ = insert_counter_ = nullptr;
  // The connection has to be closed before the file is synced and renamed, and a failed close
  // stops both.
  if (db_ != nullptr && sqlite3_close(db_) != SQLITE_OK) Fail("SQLite");
  db_ = nullptr;
  if (error_.empty()) {
    // On disk before it takes FILE's place.
    int fd = open(temp_.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 || fsync(fd) != 0) error_ = std::strerror(errno);
    if (fd >= 0) close(fd);
  }
  if (error_.empty() && rename(temp_.c_str(), path_.c_str()) != 0) error_ = std::strerror(errno);
  if (!error_.empty()) {
    *error = error_;
    return false;
  }
  // The temporary name is gone; clearing it leaves the destructor nothing to unlink.
  temp_.clear();
  return true;
}

}  // namespace cli
}  // namespace tuskel
