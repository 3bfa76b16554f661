// tuskel report and tuskel diff over hand-made runs of several processes: process
// directories with and without manifests, summed result files beside per-launch ones,
// a manifest cut off by a kill, and the launch counts, processes, ranks and launch
// indexes that each output shows of them.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "tests/support/json.h"
#include "tests/support/process.h"
#include "tests/support/tools_data.h"

namespace tuskel {
namespace test {
namespace {

namespace fs = std::filesystem;

// Builds the first line of a manifest. The ranks text goes into the JSON object as it stands, so a
// caller passes ready quoted pairs such as "PMI_RANK":"0", separated by commas. The aggregate
// argument changes the top-level field alone; the one inside config stays "kernel" even when
// "launch" is passed.
std::string ProcessLine(const std::string& host, int pid, const std::string& ranks,
                        const std::string& aggregate = "kernel") {
  // The raw string pieces join at compile time with no separator, so the commas between fields
  // must stand inside the pieces. The line ends with a newline because the manifests are made by
  // plain concatenation of such lines.
  return R"({"type":"process","host":")" + host + R"(","pid":)" + std::to_string(pid) +
         R"(,"ppid":1,"command_line":["./app","--steps","3"],"start_time_ns":1000,)"
         R"("version":"0.9.0","config":{"TUSKEL_AGGREGATE":"kernel"},"aggregate":")" +
         aggregate + R"(","ranks":{)" + ranks + "}}\n";
}

// Builds the manifest record of a summed file. Such a file covers several launches, so its launch
// number, launch index, stub and block_dim are null, while the stream 0x5 and the two times are
// fixed values that the CSV and SQLite expectations repeat.
std::string SummedLine(const std::string& kernel, int launches) {
  // The name made here, such as gemm.sum.bin, has to equal the name of the result file on disk,
  // since the report joins the two by it.
  return R"({"type":"file","file":")" + kernel + R"(.sum.bin","kernel":")" + kernel +
         R"(","recorded_name":")" + kernel +
         R"(","launch_number":null,"launch_index":null,"stream":"0x5","stub":null,)"
         R"("handle":null,"tiling_key":null,"block_dim":null,"launches":)" +
         std::to_string(launches) + R"(,"launch_time_ns":2000,"dump_time_ns":3000})" + "\n";
}

// Builds the manifest record of one launch. The number is part of the file name and counts within
// the kernel; the index is given apart from it, so that a test can tell the two columns from each
// other.
std::string LaunchLine(const std::string& kernel, int number, int index, const char* stream) {
  // For relu and 0 this gives relu_0, used as the recorded name and, with .bin added, as the file
  // name.
  const std::string entry = kernel + "_" + std::to_string(number);
  // Both times are derived from the index to make them recognizable: index 4 gives a launch time
  // of 104 and a dump time of 204, which the SQLite test reads back.
  return R"({"type":"file","file":")" + entry + R"(.bin","kernel":")" + kernel +
         R"(","recorded_name":")" + entry + R"(","launch_number":)" + std::to_string(number) +
         R"(,"launch_index":)" + std::to_string(index) + R"(,"stream":")" + stream +
         R"(","stub":"0x40","handle":null,"tiling_key":null,"block_dim":8,"launches":1,)"
         R"("launch_time_ns":)" +
         std::to_string(100 + index) + R"(,"dump_time_ns":)" + std::to_string(200 + index) + "}\n";
}

// The closing record, written for nodeA alone. Its counts agree with that manifest: 4 recorded
// launches are the 3 summed ones of gemm and the one of relu, and with 2 filtered they make 6
// seen.
const char kEndLine[] =
    R"({"type":"end","launches_seen":6,"launches_recorded":4,"launches_filtered":2,)"
    R"("launches_never_written":0})"
    "\n";

// A run of `tuskel record` with three processes and a file of an older layout:
//   process-nodeA-100-1: rank 0, gemm summed over 3 launches (30), relu_0 (5)
//   process-nodeB-200-2: rank 1, killed: gemm summed over 5 launches (100), and a
//                        partial last line
//   process-nodeC-300-3: no manifest: gemm summed over launches unknown (20)
//   attn_0.bin directly in the run (7)
class ProcessRun : public ::testing::Test {
 protected:
  // The expected figures of the fixture's tests come from these files. gemm totals 30 + 100 + 20 =
  // 150 with 3 + 5 known launches, so changing a value or a count here changes the expectations in
  // several tests.
  void SetUp() override {
    const fs::path a = Run() / "process-nodeA-100-1", b = Run() / "process-nodeB-200-2",
                   c = Run() / "process-nodeC-300-3";
    // create_directories and not create_directory, because the parent directory of the run does
    // not exist yet.
    for (const auto& dir : {a, b, c}) fs::create_directories(dir);
    // Two counters make the figures of this file differ: 2 non-zero words, a sum of 30 and a
    // largest value of 20. Index 0 also occurs in the other two gemm files, so the kernel as a
    // whole has 2 non-zero counters, not 4.
    WriteResult(a / "gemm.sum.bin", {{0, 20}, {9, 10}});
    WriteResult(a / "relu_0.bin", {{1, 5}});
    // Not a result file: the report must list it among the other files and count nothing from it.
    WriteText(a / "instrumented_1.o", "object");
    // The job id stands before the rank variable to show that the rank is read from the right key:
    // rank 0, not 9. relu's launch number 0 and launch index 4 differ on purpose of the checks on
    // both columns.
    WriteText(a / "manifest-nodeA-100-1.jsonl",
              ProcessLine("nodeA", 100, R"("SLURM_JOB_ID":"9","OMPI_COMM_WORLD_RANK":"0")") +
                  SummedLine("gemm", 3) + LaunchLine("relu", 0, 4, "0x7") + kEndLine);
    WriteResult(b / "gemm.sum.bin", {{0, 100}});
    // The last record breaks off inside a string, without a newline, and there is no end line. The
    // two complete lines before it must still give the process and the 5 launches of gemm.
    WriteText(b / "manifest-nodeB-200-2.jsonl",
              ProcessLine("nodeB", 200, R"("OMPI_COMM_WORLD_RANK":"1")") + SummedLine("gemm", 5) +
                  R"({"type":"file","file":"relu_3.b)");
    // With no manifest beside it, nothing tells how many launches this sum covers. That turns
    // gemm's launch count into null, an empty cell or "at least 8", depending on the output.
    WriteResult(c / "gemm.sum.bin", {{0, 20}});
    // A result file outside the process directories belongs to the run directory itself, which is
    // why the outputs have four processes and not three.
    WriteResult(Run() / "attn_0.bin", {{2, 7}});
  }
  // The run is a subdirectory of the temporary directory, so the page and the database that tests
  // write next to it do not become files of the run being reported.
  fs::path Run() const { return fs::path(root_.path()) / "run"; }
  // nodeA's process directory taken as a run of its own: the launches of its files are all told by
  // its manifest, which the diff test needs for a per-launch figure.
  std::string A() const { return (Run() / "process-nodeA-100-1").string(); }
  // Puts the run directory in front of the given options. The vector is taken by value, so the
  // insertion does not touch the caller's arguments.
  RunResult Report(std::vector<std::string> extra = {}) const {
    extra.insert(extra.begin(), Run().string());
    return Tuskel("report", extra);
  }
  TempDir root_;
};

// Writes a JSON null as the word null, so an unknown count can be told from 0 and from an empty
// text in the joined strings the tests compare.
std::string Text(const Json& value) { return value.type == Json::kNull ? "null" : value.text; }

// Flattens the document into one string per kernel, file and process, so that one comparison
// checks values and order together and a failure prints whole rows.
TEST_F(ProcessRun, JsonCountsEachKernelsLaunchesAndNamesTheProcessOfEveryFile) {
  RunResult r = Report({"--json"});
  ASSERT_TRUE(r.Exited(0)) << r.err;
  EXPECT_EQ(r.err, "");
  Json doc = JsonParser::Parse(r.out);
  std::vector<std::string> kernels, files, processes;
  for (const auto& k : doc["kernels"].items) {
    kernels.push_back(k["name"].Str() + " " + k["total"].text + " " + Text(k["launch_count"]) +
                      " " + k["uncounted_files"].text);
    // The two lists go into one vector, launches before summed. Here a kernel has entries in just
    // one of them: gemm in summed, attn and relu in launches.
    for (const char* list : {"launches", "summed"}) {
      for (const auto& f : k[list].items) {
        files.push_back(f["file"].Str() + " " + Text(f["launch"]) + " " + Text(f["launches"]) +
                        " " + f["sum"].text + " p" + f["process"].text + " " +
                        Text(f["launch_index"]) + " " + Text(f["stream"]) +
                        (f["summed"].boolean ? " summed" : ""));
      }
    }
  }
  // Kernels come by falling total: 150, 7, 5. gemm's count is null although 8 launches are known,
  // and the final 1 is the one file, nodeC's, whose launches are not.
  EXPECT_EQ(kernels, std::vector<std::string>({"gemm 150 null 1", "attn 7 1 0", "relu 5 1 0"}));
  EXPECT_EQ(files, std::vector<std::string>({
                       "process-nodeA-100-1/gemm.sum.bin null 3 30 p1 null 0x5 summed",
                       "process-nodeB-200-2/gemm.sum.bin null 5 100 p2 null 0x5 summed",
                       "process-nodeC-300-3/gemm.sum.bin null null 20 p3 null null summed",
                       "attn_0.bin 0 1 7 p0 null null",
                       "process-nodeA-100-1/relu_0.bin 0 1 5 p1 4 0x7",
                   }));
  for (const auto& p : doc["processes"].items) {
    processes.push_back(
        Text(p["process_directory"]) + " " + Text(p["manifest"]) + " " + Text(p["rank"]) + " " +
        (p["host"].type == Json::kNull ? "null" : p["host"].Str()) + " " + Text(p["pid"]));
  }
  // The position in this list is the number after the p above. Entry 0 is the run directory
  // itself, without a process directory or manifest. nodeC's host and pid stay null: they are not
  // taken from the name of its directory.
  EXPECT_EQ(processes,
            std::vector<std::string>({"null null null null null",
                                      "process-nodeA-100-1 manifest-nodeA-100-1.jsonl 0 nodeA 100",
                                      "process-nodeB-200-2 manifest-nodeB-200-2.jsonl 1 nodeB 200",
                                      "process-nodeC-300-3 null null null null"}));
  // Each process directory is a process of the spread: gemm's totals 0 (the run's own
  // files), 20, 30 and 100.
  const Json& spread = doc["kernels"][0]["spread"];
  EXPECT_EQ(spread["processes"].text, "4");
  EXPECT_EQ(spread["min"].text, "0");
  // With four processes the median is the mean of the two middle totals: (20 + 30) / 2 = 25.
  EXPECT_EQ(spread["median"].text, "25");
  EXPECT_EQ(spread["max"].text, "100");
  EXPECT_EQ(spread["max_process"]["rank"].text, "1");
  std::vector<std::string> per_process;
  for (const auto& p : doc["kernels"][0]["directories"].items) {
    per_process.push_back("p" + p["process"].text + " " + p["files"].text + " " +
                          Text(p["launches"]) + " " + p["total"].text);
  }
  // Process 0 counts as a total of 0 in the spread but has no entry here, because it holds no file
  // of gemm.
  EXPECT_EQ(per_process, std::vector<std::string>({"p1 1 3 30", "p2 1 5 100", "p3 1 null 20"}));
  std::vector<std::string> others;
  for (const auto& o : doc["other_files"].items) others.push_back(o.Str());
  // The manifests are not listed as other files; the object file is the single one left.
  EXPECT_EQ(others, std::vector<std::string>({"process-nodeA-100-1/instrumented_1.o"}));
}

TEST_F(ProcessRun, TablesShowLaunchCountsProcessesAndWhatAManifestLeftOpen) {
  RunResult r = Report();
  ASSERT_TRUE(r.Exited(0)) << r.err;
  const std::vector<std::vector<std::string>> rows = WordRows(r.out);
  // Compares whole rows split into words. Column widths do not matter, but a missing or additional
  // cell with text in it makes the row differ.
  auto has = [&rows](const std::vector<std::string>& wanted) {
    return std::find(rows.begin(), rows.end(), wanted) != rows.end();
  };
  EXPECT_NE(r.out.find("Summed files: 3, each of a kernel's counters summed over its launches in "
                       "one process\n"),
            std::string::npos)
      << r.out;
  // The run directory counts as the fourth process. nodeB's manifest is counted although it is cut
  // off; nodeC and the run directory have none.
  EXPECT_NE(r.out.find("Processes: 4; manifests: 2\n"), std::string::npos) << r.out;
  // Kernels: launches, non-zero, total, then the summed files.
  EXPECT_TRUE(has({"gemm", "at", "least", "8", "2", "150", "3"})) << r.out;
  // An empty cell yields no word, so this row ends after the total: relu has no summed files.
  EXPECT_TRUE(has({"relu", "1", "1", "5"})) << r.out;
  EXPECT_NE(r.out.find("Its summed files hold no figures of single launches"), std::string::npos)
      << r.out;
  // Kernels per process.
  EXPECT_TRUE(has({"gemm", "rank", "1", "on", "nodeB", "pid", "200", "5", "100"})) << r.out;
  // Without a manifest there is no rank, host or pid to show, so the process is named by the path
  // of its directory.
  EXPECT_TRUE(has({"gemm", Run().string() + "/process-nodeC-300-3", "unknown", "20"})) << r.out;
  // The processes of the manifests; nodeB's has no end line.
  EXPECT_TRUE(has({"rank", "0", "on", "nodeA", "pid", "100", "process-nodeA-100-1", "kernel", "6",
                   "4", "2", "0", "./app", "--steps", "3"}))
      << r.out;
  // The four counts of the end line become "-", not 0, while the command line is still known from
  // the manifest's first line.
  EXPECT_TRUE(has({"rank", "1", "on", "nodeB", "pid", "200", "process-nodeB-200-2", "kernel", "-",
                   "-", "-", "-", "./app", "--steps", "3"}))
      << r.out;
  EXPECT_NE(r.out.find("\"-\": the manifest has no end line"), std::string::npos) << r.out;
  // Every file with its launches, process, launch index and stream.
  EXPECT_TRUE(has({"relu", "0", "process-nodeA-100-1/relu_0.bin", "16777216", "1", "5", "5", "1",
                   "rank", "0", "on", "nodeA", "pid", "100", "4", "0x7"}))
      << r.out;
  // The word sum stands where a single launch has its number, and the launch index and stream are
  // "-" for want of a manifest.
  EXPECT_TRUE(has({"gemm", "sum", "process-nodeC-300-3/gemm.sum.bin", "16777216", "1", "20", "20",
                   "unknown", Run().string() + "/process-nodeC-300-3", "-", "-"}))
      << r.out;
}

TEST_F(ProcessRun, CsvAddsTheColumnsOfSummedFilesAndProcesses) {
  // The filter leaves attn out, so the rows below are those of gemm and relu.
  RunResult r = Report({"--csv", "--kernel", "gemm|relu"});
  ASSERT_TRUE(r.Exited(0)) << r.err;
  const std::string run = Run().string();
  // Cells stay empty where a figure does not exist or is not known: the launch number of a summed
  // file, and for nodeC also launches, launch index and stream. The directory column names the
  // run, and the process directory is part of the file column.
  EXPECT_EQ(SplitLines(r.out),
            std::vector<std::string>({
                "kernel,launch,file,bytes,nonzero,sum,max,directory,all_zero,summed,launches,"
                "process,launch_index,stream",
                "gemm,,process-nodeA-100-1/gemm.sum.bin,16777216,2,30,20," + run +
                    ",0,1,3,rank 0 on nodeA pid 100,,0x5",
                "gemm,,process-nodeB-200-2/gemm.sum.bin,16777216,1,100,100," + run +
                    ",0,1,5,rank 1 on nodeB pid 200,,0x5",
                "gemm,,process-nodeC-300-3/gemm.sum.bin,16777216,1,20,20," + run + ",0,1,," + run +
                    "/process-nodeC-300-3,,",
                "relu,0,process-nodeA-100-1/relu_0.bin,16777216,1,5,5," + run +
                    ",0,0,1,rank 0 on nodeA pid 100,4,0x7",
            }));
  RunResult kernels = Report({"--csv=kernels"});
  ASSERT_TRUE(kernels.Exited(0)) << kernels.err;
  const std::vector<std::string> lines = SplitLines(kernels.out);
  // The header and three kernels; this call has no filter, so attn is back.
  ASSERT_EQ(lines.size(), 4u) << kernels.out;
  EXPECT_EQ(lines[0],
            "kernel,launches,nonzero,total,all_zero,processes,min,median,max,max_process,"
            "max_to_median,summed_files");
  // gemm's launches are not all known: an empty cell, never a count made up.
  EXPECT_EQ(lines[1], "gemm,,2,150,0,4,0,25,100,rank 1 on nodeB pid 200,4,3");
}

// The database of the run: a row per process with what its manifest says, the launch
// columns of every file, and a spread that names the process.
TEST_F(ProcessRun, SqliteHasTheProcessesAndTheLaunchColumns) {
  const std::string database = root_.path() + "/run.sqlite";
  RunResult r = Report({"--sqlite", database});
  ASSERT_TRUE(r.Exited(0)) << r.err;
  sqlite3* db = nullptr;
  // Opened read-only, so a database that the report did not write is an error here and not a new
  // empty file.
  ASSERT_EQ(sqlite3_open_v2(database.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  // Returns one string per row with the columns joined by "|". If the statement does not compile,
  // the expectation fails and s stays null; sqlite3_step then returns an error code, the loop ends
  // and the result is empty.
  auto query = [db](const char* sql) {
    std::vector<std::string> rows;
    sqlite3_stmt* s = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db, sql, -1, &s, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
    while (sqlite3_step(s) == SQLITE_ROW) {
      std::string row;
      for (int c = 0; c < sqlite3_column_count(s); ++c) {
        // SQLite gives a null pointer for an SQL NULL, which is written as NULL. The text it
        // returns is valid only until the next step, so it is copied into the row at once.
        const unsigned char* text = sqlite3_column_text(s, c);
        row += (c ? "|" : "") + (text ? std::string(reinterpret_cast<const char*>(text)) : "NULL");
      }
      rows.push_back(row);
    }
    // A statement left open would keep sqlite3_close from closing the database.
    sqlite3_finalize(s);
    return rows;
  };
  // The ids start at 1, so process 0 of the JSON is row 1 here, with NULL in the columns a
  // manifest would fill. nodeB has the fields of its first line and NULL in the four counts of the
  // missing end line.
  EXPECT_EQ(query("SELECT id, run, directory, manifest, host, pid, ppid, rank, command_line,"
                  " start_time_ns, version, aggregate, launches_seen, launches_recorded,"
                  " launches_filtered, launches_never_written FROM processes ORDER BY id"),
            std::vector<std::string>({
                "1|1|NULL|NULL|NULL|NULL|NULL|NULL|NULL|NULL|NULL|NULL|NULL|NULL|NULL|NULL",
                "2|1|process-nodeA-100-1|manifest-nodeA-100-1.jsonl|nodeA|100|1|0|"
                "[\"./app\", \"--steps\", \"3\"]|1000|0.9.0|kernel|6|4|2|0",
                "3|1|process-nodeB-200-2|manifest-nodeB-200-2.jsonl|nodeB|200|1|1|"
                "[\"./app\", \"--steps\", \"3\"]|1000|0.9.0|kernel|NULL|NULL|NULL|NULL",
                "4|1|process-nodeC-300-3|NULL|NULL|NULL|NULL|NULL|NULL|NULL|NULL|NULL|NULL|NULL|"
                "NULL|NULL",
            }));
  // The process column holds ids of the processes table: nodeA's two files have 2. A per-launch
  // file counts as 1 launch even without a manifest, as attn shows, while nodeC's summed file has
  // NULL.
  EXPECT_EQ(query("SELECT kernel, launch, file, sum, summed, launches, process, launch_index,"
                  " stream, block_dim, launch_time_ns, dump_time_ns FROM launches ORDER BY id"),
            std::vector<std::string>({
                "attn|0|attn_0.bin|7|0|1|1|NULL|NULL|NULL|NULL|NULL",
                "gemm|NULL|process-nodeA-100-1/gemm.sum.bin|30|1|3|2|NULL|0x5|NULL|2000|3000",
                "gemm|NULL|process-nodeB-200-2/gemm.sum.bin|100|1|5|3|NULL|0x5|NULL|2000|3000",
                "gemm|NULL|process-nodeC-300-3/gemm.sum.bin|20|1|NULL|4|NULL|NULL|NULL|NULL|NULL",
                "relu|0|process-nodeA-100-1/relu_0.bin|5|0|1|2|4|0x7|8|104|204",
            }));
  // The join shows that max_process is a key into processes: it leads to nodeB, whose 100 is
  // gemm's largest total.
  EXPECT_EQ(query("SELECT k.kernel, p.host, p.rank FROM kernel_spread k JOIN processes p"
                  " ON p.id = k.max_process WHERE k.kernel = 'gemm'"),
            std::vector<std::string>({"gemm|nodeB|1"}));
  sqlite3_close(db);
}

TEST_F(ProcessRun, ThePageSaysWhereASummedKernelHasNoPerLaunchFigures) {
  const std::string page = root_.path() + "/page.html";
  RunResult r = Report({"--html", page});
  ASSERT_TRUE(r.Exited(0)) << r.err;
  std::ifstream in(page);
  const std::string html((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const size_t gemm = html.find("<section class=\"kernel\">\n<h2>gemm</h2>");
  const size_t attn = html.find("<section class=\"kernel\">\n<h2>attn</h2>");
  ASSERT_NE(gemm, std::string::npos);
  ASSERT_NE(attn, std::string::npos);
  // Cuts out gemm's section. This relies on attn being the next one, which the order by total
  // gives: 150, then 7. The cut is needed because attn's own section holds the distribution that
  // must be absent here.
  const std::string summed = html.substr(gemm, attn - gemm);
  EXPECT_NE(summed.find("<p>at least 8 launches (3 summed files, 0 per-launch), total 150"),
            std::string::npos)
      << summed;
  EXPECT_NE(summed.find("this kernel has no distribution and no highest launches"),
            std::string::npos)
      << summed;
  EXPECT_EQ(summed.find("class=\"distribution\""), std::string::npos);
  EXPECT_EQ(summed.find("chart launches"), std::string::npos);
  EXPECT_NE(summed.find("<h3>Summed files</h3>"), std::string::npos);
  EXPECT_NE(summed.find("<td>process-nodeC-300-3/gemm.sum.bin</td><td class=\"n\">unknown</td>"),
            std::string::npos)
      << summed;
  // A kernel of per-launch files keeps its distribution.
  EXPECT_NE(html.find("class=\"distribution\"", attn), std::string::npos);
}

// The run's newest directory holds only process directories: it is still found.
TEST_F(ProcessRun, WithoutADirectoryARunOfProcessDirectoriesIsRead) {
  // Takes away the one result file that lies directly in the run, so only those in process
  // directories are left to find.
  fs::remove(Run() / "attn_0.bin");
  // The search without a directory argument looks for names of the form tuskel-N in the working
  // directory, which the last argument of the next call sets.
  fs::rename(Run(), fs::path(root_.path()) / "tuskel-1");
  RunResult r = Tuskel("report", {"--csv=kernels"}, root_.path());
  ASSERT_TRUE(r.Exited(0)) << r.err;
  // The header, gemm and relu; attn went with its file.
  EXPECT_EQ(SplitLines(r.out).size(), 3u) << r.out;
}

// Per launch, a summed kernel's total is divided by the launches its manifests tell;
// without them there is no per-launch figure, and it is not judged.
TEST_F(ProcessRun, DiffComparesASummedKernelPerLaunchWhenItsLaunchesAreKnown) {
  const fs::path base = fs::path(root_.path()) / "base";
  fs::create_directory(base);
  // Four launches of 10 each. The total of 40 differs from nodeA's 30 while the figure per launch
  // is the same, so a comparison of totals would not pass the check below.
  for (int i = 0; i < 4; ++i) WriteResult(base / ("gemm_" + std::to_string(i) + ".bin"), {{0, 10}});
  WriteResult(base / "relu_0.bin", {{1, 5}});
  // nodeA alone: 30 over 3 launches, 10 per launch as in base.
  RunResult same = Tuskel("diff", {base.string(), A(), "--json", "--fail-above", "1"});
  EXPECT_TRUE(same.Exited(0)) << same.err;
  Json doc = JsonParser::Parse(same.out);
  ASSERT_EQ(doc["kernels"].size(), 2u);
  for (const auto& k : doc["kernels"].items) {
    EXPECT_EQ(k["comparable"].boolean, true);
    EXPECT_EQ(k["change_percent"].text, "0") << k["name"].Str();
  }
  // launches_b comes from nodeA's manifest and figure_b is 30 / 3 = 10. The directory holds one
  // gemm file, so counting files would give 1 and 30.
  EXPECT_EQ(doc["kernels"][0]["launches_b"].text, "3");
  EXPECT_EQ(doc["kernels"][0]["figure_b"].text, "10");

  // The whole run: nodeC's launches are unknown.
  RunResult unknown = Tuskel("diff", {base.string(), Run().string(), "--fail-above", "1"});
  EXPECT_TRUE(unknown.Exited(0)) << unknown.err;
  EXPECT_NE(unknown.out.find("Not compared per launch: 1 kernel with summed files whose launches "
                             "no manifest tells (--totals compares them)\n"),
            std::string::npos)
      << unknown.out;
  const std::vector<std::vector<std::string>> rows = WordRows(unknown.out);
  // base has 4 launches of 10 each. The second run shows its known launches as "at least 8", and
  // its figure and the change are "-".
  EXPECT_NE(std::find(rows.begin(), rows.end(),
                      std::vector<std::string>(
                          {"gemm", "both", "4", "at", "least", "8", "10", "-", "-", "-"})),
            rows.end())
      << unknown.out;
  // Totals need no launch counts, so gemm is judged again: from 40 to 150 is a rise of 275
  // percent, above the limit of 100.
  RunResult totals =
      Tuskel("diff", {base.string(), Run().string(), "--totals", "--fail-above", "100"});
  EXPECT_TRUE(totals.Exited(1)) << totals.out;  // 40 to 150
}

// A directory that several processes wrote into without process directories: each
// manifest is a process of the files it lists.
TEST(ReportManifests, SeveralManifestsInOneDirectoryAreSeveralProcesses) {
  TempDir dir;
  const fs::path d = dir.path();
  // Three different values show which process each row belongs to; the third file is left out of
  // both manifests.
  WriteResult(d / "k_0.bin", {{0, 1}});
  WriteResult(d / "k_1.bin", {{0, 2}});
  WriteResult(d / "k_2.bin", {{0, 4}});
  WriteText(d / "manifest-h-10-1.jsonl",
            ProcessLine("h", 10, R"("PMI_RANK":"0")", "launch") + LaunchLine("k", 0, 0, "0x1"));
  // Launch number 1 with launch index 7: the index must come from the manifest and not from the
  // file name. Neither manifest has an end line, and their file records count all the same.
  WriteText(d / "manifest-h-11-2.jsonl",
            ProcessLine("h", 11, R"("PMI_RANK":"1")", "launch") + LaunchLine("k", 1, 7, "0x2"));
  RunResult r = Tuskel("report", {d.string(), "--csv"});
  ASSERT_TRUE(r.Exited(0)) << r.err;
  const std::string dd = d.string();
  // k_2.bin, listed by no manifest, falls to the directory itself: its process is the directory's
  // path and its launch index and stream are empty, but as a per-launch file it still counts 1
  // launch.
  EXPECT_EQ(SplitLines(r.out),
            std::vector<std::string>({
                "kernel,launch,file,bytes,nonzero,sum,max,directory,all_zero,summed,launches,"
                "process,launch_index,stream",
                "k,0,k_0.bin,16777216,1,1,1," + dd + ",0,0,1,rank 0 on h pid 10,0,0x1",
                "k,1,k_1.bin,16777216,1,2,2," + dd + ",0,0,1,rank 1 on h pid 11,7,0x2",
                "k,2,k_2.bin,16777216,1,4,4," + dd + ",0,0,1," + dd + ",,",
            }));
  Json doc = JsonParser::Parse(Tuskel("report", {d.string(), "--json"}).out);
  // The two manifests, and the directory as the process of the unlisted file.
  EXPECT_EQ(doc["kernels"][0]["spread"]["processes"].text, "3");
}

}  // namespace
}  // namespace test
}  // namespace tuskel
