// tuskel report --sqlite: the database of two runs opened and queried, counts too large
// for SQLite's integers, the README's example queries (on made data and, as the README
// shows them, on the demo), and the replacement of FILE.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/process.h"
#include "tests/support/tools_data.h"
#include "tests/support/tools_record.h"

namespace tuskel {
namespace test {
namespace {

namespace fs = std::filesystem;

// The rows of a query, each "cell|cell|...", NULL as "NULL".
std::vector<std::string> Query(const std::string& database, const std::string& sql) {
  sqlite3* db = nullptr;
  std::vector<std::string> rows;
  // Read-only mode does not create a missing file, so an export that wrote nothing fails here
  // instead of looking like an empty database.
  if (sqlite3_open_v2(database.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    ADD_FAILURE() << "cannot open " << database << ": " << sqlite3_errmsg(db);
    // SQLite normally hands out a handle even when opening fails. It carries the error message and
    // still has to be closed.
    sqlite3_close(db);
    return rows;
  }
  sqlite3_stmt* statement = nullptr;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &statement, nullptr) != SQLITE_OK) {
    ADD_FAILURE() << sql << ": " << sqlite3_errmsg(db);
  } else {
    int step;
    while ((step = sqlite3_step(statement)) == SQLITE_ROW) {
      std::string row;
      for (int c = 0; c < sqlite3_column_count(statement); ++c) {
        const unsigned char* text = sqlite3_column_text(statement, c);
        row += (c ? "|" : "") + (sqlite3_column_type(statement, c) == SQLITE_NULL
                                     ? std::string("NULL")
                                     : std::string(reinterpret_cast<const char*>(text)));
      }
      rows.push_back(row);
    }
    // The loop stops at the first result that is not a row. Only SQLITE_DONE means that the query
    // was complete; after an error the rows read so far are still returned, but the test has
    // failed.
    if (step != SQLITE_DONE) ADD_FAILURE() << sql << ": " << sqlite3_errmsg(db);
  }
  // The statement must go before the connection, since sqlite3_close refuses while one is open. If
  // preparing failed the pointer is still null, which sqlite3_finalize accepts.
  sqlite3_finalize(statement);
  sqlite3_close(db);
  return rows;
}

// Two run directories and a separate output directory, built anew for each test, so a test may
// overwrite the database freely. Export passes both runs to the tool, and Query then reads the
// file it wrote.
class SqliteExport : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directory(Run("r0"));
    fs::create_directory(Run("r1"));
    // The database gets its own directory, so that listing it shows any temporary or journal file
    // left beside it.
    fs::create_directory(Out());
    WriteResult(Run("r0") / "gemm_0.bin", {{0, 10}, {5, 5}});
    // 2097151 is the last index of a file of 16777216 bytes with 8-byte counters. The sum is 2^64,
    // beyond even an unsigned 64-bit integer.
    WriteResult(Run("r0") / "gemm_1.bin", {{0, 1}, {2097151, 0xffffffffffffffffull}});
    WriteResult(Run("r0") / "idle_0.bin", {});
    WriteResult(Run("r1") / "gemm_0.bin", {{0, 100}});
    // 2^63 is the smallest count that does not fit SQLite's signed 64-bit INTEGER. The sum, 2^63 +
    // 7, does not fit either.
    WriteResult(Run("r1") / "relu_3.bin", {{3, 7}, {4, 0x8000000000000000ull}});
  }
  // Builds the path of a run directory. Within this fixture the name hides the helper that starts
  // a process, so the tool is started through Tuskel instead.
  fs::path Run(const std::string& name) const { return fs::path(root_.path()) / name; }
  fs::path Out() const { return fs::path(root_.path()) / "out"; }
  std::string Database() const { return (Out() / "runs.sqlite").string(); }
  // The order of the two directories decides the run ids: r0 becomes 1 and r1 becomes 2. Extra
  // arguments come after the database path.
  RunResult Export(std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {Run("r0").string(), Run("r1").string(), "--sqlite",
                                     Database()};
    args.insert(args.end(), extra.begin(), extra.end());
    return Tuskel("report", args);
  }
  TempDir root_;
};

TEST_F(SqliteExport, HoldsTheRunsLaunchesAndNonZeroCounters) {
  // --top limits what is shown; the database keeps every kernel.
  RunResult r = Export({"--csv", "--top", "1"});
  ASSERT_TRUE(r.Exited(0)) << r.err;
  EXPECT_NE(r.out.find("gemm,0,gemm_0.bin"), std::string::npos) << "stdout keeps its format";
  // Gemm has the largest total, above 2^64, so it is the one kernel that --top 1 shows. Relu is
  // missing from the output here but is found in the tables below.
  EXPECT_EQ(r.out.find("relu"), std::string::npos) << r.out;
  EXPECT_EQ(Entries(Out().string()), std::vector<std::string>({"runs.sqlite"}))
      << "no temporary or journal file is left";

  EXPECT_EQ(Query(Database(), "SELECT id, path FROM runs ORDER BY id"),
            std::vector<std::string>({"1|" + Run("r0").string(), "2|" + Run("r1").string()}));
  EXPECT_EQ(Query(Database(),
                  "SELECT run, kernel, launch, file, bytes, nonzero, sum, sum_text, max, max_text,"
                  " all_zero FROM launches ORDER BY run, kernel, launch"),
            std::vector<std::string>({
                "1|gemm|0|gemm_0.bin|16777216|2|15|15|10|10|0",
                // 2^64 - 1 + 1 fits no SQLite integer: NULL, and exact in the text.
                "1|gemm|1|gemm_1.bin|16777216|2|NULL|18446744073709551616|NULL|"
                "18446744073709551615|0",
                "1|idle|0|idle_0.bin|16777216|0|0|0|0|0|1",
                "2|gemm|0|gemm_0.bin|16777216|1|100|100|100|100|0",
                "2|relu|3|relu_3.bin|16777216|2|NULL|9223372036854775815|NULL|"
                "9223372036854775808|0",
            }));
  // A counter has either a value or a text: the text is filled only where the number fits no
  // INTEGER, unlike the sum and maximum of a launch, whose texts are there in every row. Zero
  // counters get no row, so idle does not appear.
  EXPECT_EQ(Query(Database(),
                  "SELECT l.run, l.kernel, l.launch, c.idx, c.value, c.value_text FROM counters c"
                  " JOIN launches l ON l.id = c.launch ORDER BY l.run, l.kernel, l.launch, c.idx"),
            std::vector<std::string>({
                "1|gemm|0|0|10|NULL",
                "1|gemm|0|5|5|NULL",
                "1|gemm|1|0|1|NULL",
                "1|gemm|1|2097151|NULL|18446744073709551615",
                "2|gemm|0|0|100|NULL",
                "2|relu|3|3|7|NULL",
                "2|relu|3|4|NULL|9223372036854775808",
            }));
  EXPECT_EQ(Query(Database(), "SELECT key, value FROM meta ORDER BY key"),
            std::vector<std::string>({"kernel_filter|", "schema|3", "word_size|8"}));
  // Each kernel's total over the two runs; gemm's maximum, 2^64 + 15, fits no INTEGER.
  EXPECT_EQ(Query(Database(),
                  "SELECT kernel, processes, min, min_text, max, max_text, max_run, max_to_median"
                  " FROM kernel_spread ORDER BY kernel"),
            std::vector<std::string>({"gemm|2|100|100|NULL|18446744073709551631|1|2.0",
                                      "idle|2|0|0|0|0|1|NULL",
                                      "relu|2|0|0|NULL|9223372036854775815|2|2.0"}));
  // A run without the kernel counts as a total of 0, and the median of two totals lies midway.
  // Relu's 0 and 2^63 + 7 therefore give the ratio 2.0 above. Idle's median is 0 and cannot be a
  // divisor, which is why its ratio is NULL.
  EXPECT_EQ(Query(Database(), "SELECT median FROM kernel_spread WHERE kernel = 'idle'"),
            std::vector<std::string>({"0.0"}));

  // The joins have their indexes.
  EXPECT_EQ(Query(Database(),
                  "SELECT name FROM sqlite_master WHERE type = 'index' AND sql IS NOT NULL "
                  "ORDER BY name"),
            std::vector<std::string>({"counters_by_launch", "launches_by_kernel",
                                      "launches_by_process", "launches_by_run"}));
  // That an index exists does not show that it is used, so the plan for a lookup by launch has to
  // name it.
  std::string plan;
  for (const auto& row : Query(Database(),
                               "EXPLAIN QUERY PLAN SELECT idx, value FROM counters "
                               "WHERE launch = 2")) {
    plan += row + "\n";
  }
  EXPECT_NE(plan.find("counters_by_launch"), std::string::npos) << plan;
}

TEST_F(SqliteExport, TheReadmeQueriesAnswer) {
  // In the first query index 0 adds up to 10 + 1 + 100 = 111. The only count at 2097151 is stored
  // as NULL, so its sum is NULL, which SQLite sorts below every number and thus last in descending
  // order.
  RunResult r = Export();
  ASSERT_TRUE(r.Exited(0)) << r.err;
  // The hottest counter indexes of a kernel over all runs.
  EXPECT_EQ(Query(Database(),
                  "SELECT c.idx, SUM(c.value) AS total FROM counters c"
                  " JOIN launches l ON l.id = c.launch WHERE l.kernel = 'gemm'"
                  " GROUP BY c.idx ORDER BY total DESC, c.idx LIMIT 10"),
            std::vector<std::string>({"0|111", "5|5", "2097151|NULL"}));
  // Launches per kernel per run.
  EXPECT_EQ(Query(Database(),
                  "SELECT r.path, l.kernel, COUNT(*) AS launches, SUM(l.all_zero) AS all_zero"
                  " FROM launches l JOIN runs r ON r.id = l.run"
                  " GROUP BY r.id, l.kernel ORDER BY r.id, l.kernel"),
            std::vector<std::string>(
                {Run("r0").string() + "|gemm|2|0", Run("r0").string() + "|idle|1|1",
                 Run("r1").string() + "|gemm|1|0", Run("r1").string() + "|relu|1|0"}));
}

TEST_F(SqliteExport, ReplacesFileWholeOrLeavesItAsItWas) {
  // The old content is no database, so the export can succeed only by replacing the file, not by
  // opening it and adding to it.
  WriteText(Database(), "an older file");
  // The anchored pattern leaves one launch, relu's in the second run.
  RunResult r = Export({"--kernel", "^relu$"});
  ASSERT_TRUE(r.Exited(0)) << r.err;
  EXPECT_EQ(Query(Database(), "SELECT kernel, launch FROM launches"),
            std::vector<std::string>({"relu|3"}));
  // The filter is stored with the data, so a reader can tell that kernels were left out on
  // purpose.
  EXPECT_EQ(Query(Database(), "SELECT value FROM meta WHERE key = 'kernel_filter'"),
            std::vector<std::string>({"^relu$"}));

  // A report that fails writes nothing: FILE stays, no temporary file is left.
  WriteText(Database(), "an older file");
  TempDir empty;
  // A directory without results makes the report fail with status 1, and the text written just
  // before must survive unchanged.
  r = Tuskel("report", {empty.path(), "--sqlite", Database()});
  EXPECT_TRUE(r.Exited(1)) << r.err;
  EXPECT_EQ(ReadFileText(Database()), "an older file");
  EXPECT_EQ(Entries(Out().string()), std::vector<std::string>({"runs.sqlite"}));

  // Two targets that cannot be written: one whose parent directory is missing and one that is
  // itself a directory.
  const struct {
    std::string file;
    const char* message_part;
  } kCases[] = {
      {root_.path() + "/missing/db.sqlite", "No such file or directory"},
      {Out().string(), "is a directory"},
  };
  for (const auto& c : kCases) {
    r = Tuskel("report", {Run("r0").string(), "--sqlite", c.file});
    EXPECT_TRUE(r.Exited(1)) << c.file;
    EXPECT_EQ(r.err.rfind("tuskel report: cannot write " + c.file + ": ", 0), 0u) << r.err;
    EXPECT_NE(r.err.find(c.message_part), std::string::npos) << r.err;
  }
  // The output directory was itself one of the targets, so this also shows that the failed attempt
  // left nothing inside it.
  EXPECT_EQ(Entries(Out().string()), std::vector<std::string>({"runs.sqlite"}));
}

// The README's example queries, as it shows them, on a recording of the demo that a
// newcomer makes first: each has an answer.
TEST(ReadmeQueries, AnswerOnARecordingOfTheDemo) {
  std::vector<std::string> queries;
  std::string query;
  for (const std::string& line : SplitLines(ReadFileText(TUSKEL_README))) {
    // An empty query means that none is being collected. Lines are then skipped until one starts
    // with four spaces and SELECT.
    if (query.empty() && line.rfind("    SELECT ", 0) != 0) continue;
    // Drops the indentation and joins the lines with a space. Lines inside a query need at least
    // four characters, since substr throws when it starts past the end.
    query += line.substr(4) + " ";
    // A semicolon at the end of a line closes the query. The string is cleared after the move
    // because a moved-from string has no specified content, and the test above relies on it being
    // empty.
    if (line.back() == ';') queries.push_back(std::move(query)), query.clear();
  }
  // The queries are used by position below, so their number and order in the README matter.
  ASSERT_EQ(queries.size(), 2u);

  TempDir cwd;
  // The output name "run" is relative to the working directory given here, so the recording lands
  // in the temporary directory, where the report then looks for it.
  RunResult r =
      Record({"--tool", "qdx", "-o", "run", "--", BinPath("tuskel-demo")}, RecordEnv(), cwd.path());
  ASSERT_TRUE(r.Exited(0)) << r.err;
  const std::string database = cwd.path() + "/demo.sqlite";
  r = Tuskel("report", {cwd.path() + "/run", "--sqlite", database});
  ASSERT_TRUE(r.Exited(0)) << r.err;

  // The hottest counters of one kernel: ten of them, the hottest first.
  const std::vector<std::string> hottest = Query(database, queries[0]);
  ASSERT_EQ(hottest.size(), 10u) << queries[0];
  // Starting from the largest value lets the first row pass the comparison with its predecessor.
  uint64_t previous = UINT64_MAX;
  for (const std::string& row : hottest) {
    // A row is "index|total", so the number starts after the bar. A NULL total would make stoull
    // throw and so fail the test.
    const uint64_t total = std::stoull(row.substr(row.find('|') + 1));
    EXPECT_GT(total, 0u) << row;
    // Equal totals may follow each other; only a rise breaks the order.
    EXPECT_LE(total, previous) << row;
    previous = total;
  }
  // One launch of each of the demo's kernels, none all zero.
  const std::string run = cwd.path() + "/run|";
  EXPECT_EQ(Query(database, queries[1]),
            std::vector<std::string>({run + "matmul_tile_1|1|0", run + "matmul_tile_2|1|0",
                                      run + "reduce_sum|1|0", run + "softmax_fwd|1|0",
                                      run + "vector_add|1|0"}));
}

}  // namespace
}  // namespace test
}  // namespace tuskel
