// The manifest reader in process: every field of the three kinds of line, the last line
// of a file taken, a manifest cut off by a kill, and one hostile line per row, each
// counted and skipped while the lines around it are read.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/process.h"
#include "tests/support/tools_data.h"
#include "tools/manifest.h"

namespace tuskel {
namespace test {
namespace {

namespace fs = std::filesystem;

// Writes manifest text to a file, has cli::ReadManifest parse it and checks the cli::Manifest that
// comes back. The three constant lines and SummedLine are the building blocks, and the tests join
// them with newlines, cut them short or put a bad line between them. Read expects the call itself
// to succeed, because a bad line is no failure of the whole read: it shows in bad_lines and
// first_bad, and an unfinished last line in partial_end. The rank test needs no file and calls
// ManifestProcess::Rank on hand-made variables.
const char kProcessLine[] =
    R"({"type":"process","host":"node-1","pid":4242,"ppid":1,"command_line":["./app","a b"],)"
    R"("start_time_ns":1700000000000000000,"version":"1.2.3","config":{"TUSKEL_AGGREGATE":)"
    R"("kernel"},"aggregate":"kernel","ranks":{"SLURM_PROCID":"7","OMPI_COMM_WORLD_RANK":"3"}})";
// The null handle and tiling_key must come back as empty optionals, not as zero or an empty
// string.
const char kLaunchLine[] =
    R"({"type":"file","file":"gemm_5.bin","kernel":"gemm","recorded_name":"gemm_5",)"
    R"("launch_number":5,"launch_index":9,"stream":"0x10","stub":"0x400","handle":null,)"
    R"("tiling_key":null,"block_dim":8,"launches":1,"launch_time_ns":10,"dump_time_ns":20})";
// The four counts all differ, so a reader that stored one in another's field would be noticed.
const char kEndLine[] =
    R"({"type":"end","launches_seen":12,"launches_recorded":10,"launches_filtered":2,)"
    R"("launches_never_written":1})";

// A summed file's line; a later one tells more launches.
std::string SummedLine(uint64_t launches, uint64_t dump) {
  // Here the fields of a single launch are null and handle and tiling_key are set, the reverse of
  // kLaunchLine, so between them the two lines cover both states of those fields.
  return R"({"type":"file","file":"gemm.sum.bin","kernel":"gemm","recorded_name":"gemm",)"
         R"("launch_number":null,"launch_index":null,"stream":"0x10","stub":null,"handle":)"
         R"("0x9","tiling_key":3,"block_dim":null,"launches":)" +
         std::to_string(launches) + R"(,"launch_time_ns":11,"dump_time_ns":)" +
         std::to_string(dump) + "}";
}

cli::Manifest Read(const std::string& text) {
  // One directory serves all calls, and each call writes the same path. Calls must therefore not
  // overlap, and the file holds only the latest text.
  static TempDir dir;
  const fs::path path = fs::path(dir.path()) / "manifest-node-1-4242-1.jsonl";
  WriteText(path, text);
  cli::Manifest manifest;
  std::string error;
  // EXPECT and not ASSERT, since a fatal assertion can stand only in a function that returns void.
  EXPECT_TRUE(cli::ReadManifest(path.string(), &manifest, &error)) << error;
  return manifest;
}

TEST(Manifest, ReadsEveryFieldAndTheLastLineOfEachFile) {
  const cli::Manifest m =
      Read(std::string(kProcessLine) + "\n" + kLaunchLine + "\n" + SummedLine(4, 30) + "\n" +
           SummedLine(9, 40) + "\n" + kEndLine + "\n");
  EXPECT_EQ(m.bad_lines, 0u) << m.first_bad;
  EXPECT_FALSE(m.partial_end);
  // Has to be fatal: the next line dereferences the optional, which is undefined when it is empty.
  ASSERT_TRUE(m.process.has_value());
  const cli::ManifestProcess& p = *m.process;
  EXPECT_EQ(p.host, "node-1");
  EXPECT_EQ(p.pid, 4242u);
  EXPECT_EQ(p.ppid, 1u);
  EXPECT_EQ(p.command_line, std::vector<std::string>({"./app", "a b"}));
  EXPECT_EQ(p.start_time_ns, 1700000000000000000u);
  EXPECT_EQ(p.version, "1.2.3");
  EXPECT_EQ(p.aggregate, "kernel");
  ASSERT_EQ(p.config.size(), 1u);
  EXPECT_EQ(p.config[0].first + "=" + p.config[0].second, "TUSKEL_AGGREGATE=kernel");
  // The world rank comes before Slurm's process id, whatever the line's order.
  EXPECT_EQ(p.Rank(), 3u);

  // Three file lines give two entries, as the map is keyed by file name and both summed lines name
  // gemm.sum.bin. The later one replaces the earlier, so launches is 9 and not 4 + 9 = 13.
  ASSERT_EQ(m.files.size(), 2u);
  const cli::ManifestFile& launch = m.files.at("gemm_5.bin");
  EXPECT_EQ(launch.kernel, "gemm");
  EXPECT_EQ(launch.recorded_name, "gemm_5");
  EXPECT_EQ(launch.launch_number, 5u);
  EXPECT_EQ(launch.launch_index, 9u);
  EXPECT_EQ(launch.stream, "0x10");
  EXPECT_EQ(launch.stub, std::optional<std::string>("0x400"));
  EXPECT_FALSE(launch.handle.has_value());
  EXPECT_FALSE(launch.tiling_key.has_value());
  EXPECT_EQ(launch.block_dim, 8u);
  EXPECT_EQ(launch.launches, 1u);
  EXPECT_EQ(launch.launch_time_ns, 10u);
  EXPECT_EQ(launch.dump_time_ns, 20u);
  const cli::ManifestFile& summed = m.files.at("gemm.sum.bin");
  EXPECT_EQ(summed.launches, 9u) << "the last line of a file tells what it holds";
  EXPECT_EQ(summed.dump_time_ns, 40u);
  EXPECT_FALSE(summed.launch_number.has_value());
  EXPECT_EQ(summed.handle, std::optional<std::string>("0x9"));
  EXPECT_EQ(summed.tiling_key, 3u);

  ASSERT_TRUE(m.end.has_value());
  EXPECT_EQ(m.end->launches_seen, 12u);
  EXPECT_EQ(m.end->launches_recorded, 10u);
  EXPECT_EQ(m.end->launches_filtered, 2u);
  EXPECT_EQ(m.end->launches_never_written, 1u);
}

// A kill can leave the manifest at any byte: every whole line before it is read, the
// partial one is left out and is no fault.
TEST(Manifest, AManifestCutAtEveryByteKeepsItsWholeLines) {
  const std::string whole =
      std::string(kProcessLine) + "\n" + kLaunchLine + "\n" + SummedLine(4, 30) + "\n";
  // The bound is inclusive, so both the empty file and the uncut text are tried.
  for (size_t cut = 0; cut <= whole.size(); ++cut) {
    const cli::Manifest m = Read(whole.substr(0, cut));
    // Only a line whose newline is still there counts as whole. A cut just before the newline
    // leaves complete JSON, yet it is treated as partial.
    const size_t lines = static_cast<size_t>(std::count(whole.begin(), whole.begin() + cut, '\n'));
    EXPECT_EQ(m.bad_lines, 0u) << cut << ": " << m.first_bad;
    // An empty file has no partial line; testing cut first also keeps cut - 1 from wrapping at 0.
    EXPECT_EQ(m.partial_end, cut > 0 && whole[cut - 1] != '\n') << cut;
    EXPECT_EQ(m.process.has_value(), lines >= 1) << cut;
    // The first whole line is the process and each later one adds a file, so 3 lines give 2 files.
    // The condition keeps lines - 1 from wrapping when there are none.
    EXPECT_EQ(m.files.size(), lines >= 2 ? lines - 1 : 0) << cut;
    EXPECT_FALSE(m.end.has_value());
  }
}

TEST(Manifest, AHostileLineIsCountedAndSkipped) {
  const struct {
    std::string line;
    // Offsets count bytes from 0 within the line, and point either at the offending byte or just
    // past the offending token. In the 1.5 row the number starts at 56 and the dot is at 57. The
    // repeated "file" key fills 32 to 37 and is reported at 38. 18446744073709551616 is 2^64, one
    // more than fits, and 75 is its last digit. In the nesting row 25 is the eighth bracket, the
    // ninth level with the object around it.
    std::string reason;
  } kCases[] = {
      {"not json", "unexpected character at offset 0"},
      {"", "expected a value at offset 0"},
      {"[1,2]", "not an object"},
      {R"({"type":"file","file":"a_0.bin","file":"b_0.bin"})", "duplicate key at offset 38"},
      {R"({"type":"end"} x)", "text after the value at offset 15"},
      {R"({"type":"bogus"})", "unknown \"type\""},
      {R"({"file":"a_0.bin"})", "no \"type\""},
      {R"({"type":"file","kernel":"a","launches":1})", "\"file\" missing"},
      {R"({"type":"file","file":"a_0.bin","kernel":"a","launches":"1"})",
       "\"launches\" of the wrong type"},
      {R"({"type":"file","file":"a_0.bin","kernel":"a","launches":0})", "\"launches\" is 0"},
      {R"({"type":"file","file":"a_0.bin","kernel":"a","launches":1.5})",
       "not an integer at offset 57"},
      {R"({"type":"file","file":"a_0.bin","kernel":"a","launches":-1})",
       "negative number at offset 56"},
      {R"({"type":"file","file":"a_0.bin","kernel":"a","launches":01})",
       "integer with a leading zero at offset 58"},
      {R"({"type":"file","file":"a_0.bin","kernel":"a","launches":18446744073709551616})",
       "integer beyond 64 bits at offset 75"},
      {R"({"type":"file","file":"a_0.bin","kernel":"a","launches":1,"stub":7})",
       "\"stub\" of the wrong type"},
      {R"({"type":"process","host":"h","pid":1,"command_line":["a",1]})",
       "\"command_line\" not an array of strings"},
      {R"({"type":"process","host":"h","pid":1,"ranks":{"PMI_RANK":2}})",
       "\"ranks\" not an object of strings"},
      {R"({"type":"end","x":[[[[[[[[1]]]]]]]]})", "nested too deeply at offset 25"},
      {R"({"type":"file","file":"\ud800","kernel":"a","launches":1})",
       "lone high surrogate at offset 29"},
      {R"({"type":"file","file":"\udc00","kernel":"a","launches":1})",
       "lone low surrogate at offset 29"},
      {"{\"type\":\"file\",\"file\":\"a\x01\",\"kernel\":\"a\",\"launches\":1}",
       "control character in a string at offset 25"},
      {R"({"type":"file","file":"a\q","kernel":"a","launches":1})", "bad escape at offset 26"},
      {R"({"type":"end","launches_seen":1})", "\"launches_recorded\" missing"},
  };
  for (const auto& c : kCases) {
    // A good line before and after: the bad one stops neither.
    const cli::Manifest m = Read(std::string(kLaunchLine) + "\n" + c.line + "\n" + kEndLine + "\n");
    EXPECT_EQ(m.bad_lines, 1u) << c.line;
    // Lines are numbered from 1, and kLaunchLine is the first.
    EXPECT_EQ(m.first_bad, "line 2: " + c.reason) << c.line;
    // The one file is that of kLaunchLine: a bad file line must leave no half-filled entry behind,
    // even when its "file" was read before the fault.
    EXPECT_EQ(m.files.size(), 1u) << c.line;
    EXPECT_TRUE(m.end.has_value()) << c.line;
  }
  // Well-formed JSON can still be a bad line: a manifest holds one process, and a second is
  // refused without clearing it.
  const cli::Manifest twice = Read(std::string(kProcessLine) + "\n" + kProcessLine + "\n");
  EXPECT_EQ(twice.first_bad, "line 2: a second process line");
  ASSERT_TRUE(twice.process.has_value());
}

TEST(Manifest, EscapesAndSurrogatePairsBecomeUtf8) {
  // The raw literal hands the escapes to the reader undecoded, while the "\n" after it is the real
  // line end. The pair d83d de00 stands for 0x10000 + (0x3d << 10) + 0x200 = U+1F600, which is f0
  // 9f 98 80 in UTF-8. The escaped newline becomes part of the name and does not split the line.
  const cli::Manifest m = Read(
      R"({"type":"file","file":"k\u00e9\ud83d\ude00\n\t\"\\\/_0.bin","kernel":"k","launches":1})"
      "\n");
  ASSERT_EQ(m.files.size(), 1u) << m.first_bad;
  EXPECT_EQ(m.files.begin()->first, "k\xc3\xa9\xf0\x9f\x98\x80\n\t\"\\/_0.bin");
}

TEST(Manifest, AnOverlongLineIsSkippedWithoutBeingKept) {
  // One byte over the limit is the shortest line that must be refused.
  const std::string huge(cli::kMaxManifestLine + 1, 'x');
  const cli::Manifest m =
      Read(std::string(kProcessLine) + "\n" + huge + "\n" + kLaunchLine + "\n" + huge);
  // The long text occurs twice but counts once: the second has no newline, so it is the partial
  // end and no bad line.
  EXPECT_EQ(m.bad_lines, 1u);
  EXPECT_EQ(m.first_bad, "line 2: longer than 16777216 bytes");
  EXPECT_EQ(m.files.size(), 1u);
  EXPECT_TRUE(m.partial_end);
}

TEST(Manifest, TheRankIsTheFirstWorldRankVariableThatIsSet) {
  const struct {
    std::vector<std::pair<std::string, std::string>> ranks;
    // The first world rank variable present decides, even if its value is unusable: "x" gives no
    // rank although PMI_RANK holds 4. FindJobRank differs, as its test expects it to pass such a
    // value over. A leading zero and a number beyond 64 bits are unusable too, and job ids and
    // local ranks are not consulted.
    std::optional<uint64_t> rank;
  } kCases[] = {
      {{{"PMIX_RANK", "2"}, {"SLURM_PROCID", "0"}}, 2},
      {{{"SLURM_PROCID", "5"}}, 5},
      {{{"SLURM_JOB_ID", "77"}, {"OMPI_COMM_WORLD_LOCAL_RANK", "1"}}, std::nullopt},
      {{{"OMPI_COMM_WORLD_RANK", "x"}, {"PMI_RANK", "4"}}, std::nullopt},
      {{{"PMI_RANK", "04"}}, std::nullopt},
      {{{"PMI_RANK", "99999999999999999999"}}, std::nullopt},
      {{}, std::nullopt},
  };
  for (const auto& c : kCases) {
    cli::ManifestProcess process;
    process.ranks = c.ranks;
    // The label takes the first variable's name; the empty row has none, and indexing it would be
    // undefined.
    EXPECT_EQ(process.Rank(), c.rank) << (c.ranks.empty() ? "" : c.ranks[0].first);
  }
}

}  // namespace
}  // namespace test
}  // namespace tuskel
