// Device binary files: writing the registered bytes and the result files, reading the
// rewriter's output back, and the linked-object query.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "collector/log.h"
#include "tests/support/log_level.h"
#include "tests/support/process.h"
#include "utils/file_writer.h"
#include "utils/utils.h"

namespace fs = std::filesystem;

namespace tuskel {
namespace test {
namespace {

// Runs body with every log level admitted and returns the log messages (frame cut
// away) and what went to stdout.
struct Captured {
  std::vector<std::string> log;
  std::string out;
};

// The streams are redirected before body runs and read only after it has returned, so threads that
// body starts must be joined inside it or their lines could be missed.
template <typename Body>
Captured Capture(Body body) {
  LogLevelGuard level(log::kDebug);
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  body();
  // Text still held in the stdio buffers would otherwise be absent from the captured output.
  fflush(stdout);
  fflush(stderr);
  Captured captured;
  captured.log = LogMessages(testing::internal::GetCapturedStderr());
  captured.out = testing::internal::GetCapturedStdout();
  return captured;
}

// Builds a repeatable pattern that starts 7, 138, 13. Since 131 is odd, each run of 256 bytes
// holds every byte value once, zero and line ends included, so a writer or reader that treats the
// data as text changes it.
std::string Bytes(size_t size) {
  std::string bytes(size, '\0');
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 131 + 7) & 0xff);
  return bytes;
}

// The stream is a temporary that ends with the statement, so the file is flushed and closed before
// a test reads it.
void WriteText(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

// The iteration order is unspecified, so callers compare the list itself only when they expect a
// single name and otherwise only its size.
std::vector<std::string> DirectoryEntries(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) {
    names.push_back(entry.path().filename().string());
  }
  return names;
}

TEST(WriteBinaryTest, JoinsPathAndWritesExactBytesWithFreshNames) {
  TempDir tmp;
  const std::string bytes = Bytes(777);
  // The record only points at the bytes, so the string has to outlive both writes.
  const rtDevBinary_t binary{0x43554245, 1, bytes.data(), bytes.size()};
  struct Case {
    std::string data_path;
    std::string directory;
  };
  // None of these directories exists yet, so the first write in each case has to create it. A
  // trailing slash must not be doubled in the returned path, and the dot in run.1 must survive.
  const std::vector<Case> cases = {
      {tmp.path() + "/plain", tmp.path() + "/plain"},
      {tmp.path() + "/slash/", tmp.path() + "/slash"},
      {tmp.path() + "/run.1", tmp.path() + "/run.1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.data_path);
    std::string first, second;
    Captured captured = Capture([&] {
      first = utils::WriteBinary(&binary, c.data_path);
      second = utils::WriteBinary(&binary, c.data_path);
    });
    // The directory is escaped before it becomes part of the pattern, so run.1 turns into run\.1
    // and its dot matches only a dot. The number must have exactly 19 digits and no leading zero.
    const std::regex name(
        std::regex_replace(c.directory, std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)") +
        R"(/object_[1-9][0-9]{18}\.o)");
    EXPECT_TRUE(std::regex_match(first, name)) << first;
    EXPECT_TRUE(std::regex_match(second, name)) << second;
    EXPECT_NE(first, second) << "same bytes, same process: two files";
    EXPECT_EQ(ReadFileText(first), bytes);
    EXPECT_EQ(ReadFileText(second), bytes);
    EXPECT_EQ(captured.out, "");
    // The first call finds no directory and makes it, while the second logs only its write. The
    // directory line repeats the data path as given, trailing slash included.
    const std::vector<std::string> expected = {
        "DEBUG Data directory for the binary does not exist",
        "DEBUG Data directory for the binary was created in " + c.data_path,
        "DEBUG Binary file was written in " + first,
        "DEBUG Binary file was written in " + second,
    };
    EXPECT_EQ(captured.log, expected);
  }
}

// The returned path must begin with ./ because a command given -o/object_1.o would read it as an
// option.
TEST(WriteBinaryTest, RelativeDataPathNeverLooksLikeAnOption) {
  TempDir tmp;
  const fs::path saved_cwd = fs::current_path();
  fs::current_path(tmp.path());
  const char byte = 'x';
  const rtDevBinary_t binary{0, 0, &byte, 1};
  const std::string path = utils::WriteBinary(&binary, "-o");
  // The working directory belongs to the whole process, so it is put back before the checks. The
  // returned path is still relative to the temporary directory, which is why the read below puts
  // that in front.
  fs::current_path(saved_cwd);
  EXPECT_TRUE(std::regex_match(path, std::regex(R"(\./-o/object_[0-9]+\.o)"))) << path;
  EXPECT_EQ(ReadFileText(tmp.path() + "/" + path), "x");
}

TEST(WriteBinaryTest, ConcurrentWritersIntoAMissingDirectoryAllSucceed) {
  TempDir tmp;
  const char byte = 'x';
  const rtDevBinary_t binary{0, 0, &byte, 1};
  constexpr int kThreads = 8;
  // Each round uses a new directory name, so the eight threads race to create it 50 times. A
  // thread that loses the race must still write its file.
  for (int round = 0; round < 50; ++round) {
    const std::string dir = tmp.path() + "/d" + std::to_string(round);
    // The vector has its full size before the threads start, and each thread assigns only its own
    // element, so no lock is needed. The index t is captured by value because the loop goes on
    // changing it.
    std::vector<std::string> paths(kThreads);
    Captured captured = Capture([&] {
      std::vector<std::thread> threads;
      for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] { paths[t] = utils::WriteBinary(&binary, dir); });
      }
      for (auto& thread : threads) thread.join();
    });
    EXPECT_EQ(captured.out, "");
    EXPECT_EQ(std::set<std::string>(paths.begin(), paths.end()).size(), size_t{kThreads});
    EXPECT_EQ(DirectoryEntries(dir).size(), size_t{kThreads});
    // A search from position 0 backwards can match only at the start of the line, so this rejects
    // lines that begin with WARNING and lets the others pass.
    for (const auto& line : captured.log) EXPECT_EQ(line.rfind("WARNING", 0), std::string::npos);
  }
}

TEST(WriteBinaryTest, ManyRegistrationsInOneTickGetDistinctNames) {
  TempDir tmp;
  const char byte = 'x';
  const rtDevBinary_t binary{0, 0, &byte, 1};
  std::set<std::string> names;
  // Calls this close together may see the same clock value, so the names cannot rest on time
  // alone. A repeated name would shrink the set and also leave fewer files in the directory.
  for (int i = 0; i < 200; ++i) names.insert(utils::WriteBinary(&binary, tmp.path()));
  EXPECT_EQ(names.size(), 200u);
  EXPECT_EQ(DirectoryEntries(tmp.path()).size(), 200u);
}

TEST(WriteBinaryTest, DirectoryThatCannotBeMadeGivesNoFile) {
  TempDir tmp;
  WriteText(tmp.path() + "/taken", "a regular file holds this name");
  const char byte = 'x';
  const rtDevBinary_t binary{0, 0, &byte, 1};
  struct Case {
    std::string data_path;
    int error;
  };
  // Only the last path component may be created, so a missing parent gives ENOENT. A regular file
  // at the name gives EEXIST and does not pass for a directory.
  const std::vector<Case> cases = {
      {tmp.path() + "/missing/parent", ENOENT},
      {tmp.path() + "/taken", EEXIST},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.data_path);
    // The starting value differs from the expected empty string, so that string has to come from
    // the call.
    std::string result = "unset";
    Captured captured = Capture([&] { result = utils::WriteBinary(&binary, c.data_path); });
    EXPECT_EQ(result, "");
    EXPECT_EQ(captured.out, "");
    const std::vector<std::string> expected = {
        "DEBUG Data directory for the binary does not exist",
        "File creation has failed: " + std::to_string(c.error) + ": " + strerror(c.error),
        "WARNING Failed to create data directory " + c.data_path + ": " + strerror(c.error),
    };
    EXPECT_EQ(captured.log, expected);
  }
  EXPECT_FALSE(fs::exists(tmp.path() + "/missing"));
}

TEST(WriteBinaryTest, EmptyDataPathIsRefusedWithWarning) {
  const char byte = 'x';
  const rtDevBinary_t binary{0, 0, &byte, 1};
  std::string result = "unset";
  Captured captured = Capture([&] { result = utils::WriteBinary(&binary, ""); });
  EXPECT_EQ(result, "");
  // This is the only line logged, so the refusal comes without the message about a missing
  // directory.
  EXPECT_EQ(captured.log,
            std::vector<std::string>{"WARNING Data path is empty; binary not instrumented"});
}

TEST(WriteFileTest, ReplacesLongerFileAndLeavesNoTemporary) {
  TempDir tmp;
  const std::string path = tmp.path() + "/result.bin";
  const std::string long_bytes = Bytes(100);
  const std::string short_bytes = std::string(10, 'z');
  ASSERT_TRUE(utils::WriteFile(path, long_bytes.data(), long_bytes.size()));
  EXPECT_EQ(ReadFileText(path), long_bytes);
  // Ten bytes replace a hundred. Writing over the old file without cutting it would leave its last
  // 90 bytes and a size of 100.
  ASSERT_TRUE(utils::WriteFile(path, short_bytes.data(), short_bytes.size()));
  EXPECT_EQ(fs::file_size(path), 10u);
  EXPECT_EQ(ReadFileText(path), short_bytes);
  EXPECT_EQ(DirectoryEntries(tmp.path()), std::vector<std::string>{"result.bin"});
}

TEST(WriteFileTest, UnwritablePathsFailWithWarning) {
  TempDir tmp;
  fs::create_directory(tmp.path() + "/a_directory");
  const char byte = 'x';
  struct Case {
    std::string path;
    std::string warning;
  };
  // The two cases fail at different steps: without a parent directory no file can be created,
  // while a directory at the final name is met only when the new file is to take its place.
  const std::vector<Case> cases = {
      {tmp.path() + "/gone/result.bin",
       "WARNING Failed to create file " + tmp.path() + "/gone/result.bin: " + strerror(ENOENT)},
      {tmp.path() + "/a_directory",
       "WARNING Failed to replace file " + tmp.path() + "/a_directory: " + strerror(EISDIR)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    bool result = true;
    Captured captured = Capture([&] { result = utils::WriteFile(c.path, &byte, 1); });
    EXPECT_FALSE(result);
    EXPECT_EQ(captured.log, std::vector<std::string>{c.warning});
  }
  // The failed replacement must also remove whatever it had written, so only the directory made
  // above remains, and it is still empty.
  EXPECT_EQ(DirectoryEntries(tmp.path()), std::vector<std::string>{"a_directory"});
  EXPECT_TRUE(fs::is_empty(tmp.path() + "/a_directory"));
}

TEST(ReadBinaryTest, ReadsWholeFileIntoNewRecord) {
  TempDir tmp;
  const std::string path = tmp.path() + "/object_1-inst.o";
  const std::string bytes = Bytes(5000);
  WriteText(path, bytes);
  rtDevBinary_t* binary = utils::ReadBinary(path);
  ASSERT_NE(binary, nullptr);
  EXPECT_EQ(binary->length, 5000u);
  EXPECT_EQ(std::string(static_cast<const char*>(binary->data), binary->length), bytes);
  // The file holds nothing but the object's bytes, so magic and version come back as zero and a
  // caller that needs them must set them.
  EXPECT_EQ(binary->magic, 0u);
  EXPECT_EQ(binary->version, 0u);
  // The caller owns both parts and releases them differently: the data with free, the record with
  // delete.
  free(const_cast<void*>(binary->data));
  delete binary;
}

TEST(ReadBinaryTest, UnusablePathsGiveNullWithWarning) {
  TempDir tmp;
  WriteText(tmp.path() + "/empty.o", "");
  struct Case {
    std::string path;
    std::string warning;
  };
  // A directory and a missing path get the same message, while an empty file passes the regular
  // file check and is refused for its size.
  const std::vector<Case> cases = {
      {tmp.path(), "WARNING " + tmp.path() + " is not regular file"},
      {tmp.path() + "/missing.o", "WARNING " + tmp.path() + "/missing.o is not regular file"},
      {tmp.path() + "/empty.o", "WARNING File " + tmp.path() + "/empty.o is empty"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    // A non-null start value shows that the call itself returned null; it is never dereferenced.
    rtDevBinary_t* binary = reinterpret_cast<rtDevBinary_t*>(1);
    Captured captured = Capture([&] { binary = utils::ReadBinary(c.path); });
    EXPECT_EQ(binary, nullptr);
    EXPECT_EQ(captured.log, std::vector<std::string>{c.warning});
  }
}

TEST(IsObjectLinkedTest, TellsRelocatableFromLinkedThroughQuotedPath) {
  // The copies sit in a directory whose name needs quoting and holds "linked", which
  // must not decide the answer.
  TempDir tmp;
  const std::string dir = tmp.path() + "/it's a linked dir";
  fs::create_directory(dir);
  const std::string object = dir + "/object.o";
  const std::string executable = dir + "/program";
  fs::copy_file(TUSKEL_FIXTURE_OBJECT, object);
  fs::copy_file(TUSKEL_FIXTURE_EXECUTABLE, executable);
  struct Case {
    std::string path;
    bool linked;
  };
  for (const Case& c : {Case{object, false}, Case{executable, true}}) {
    SCOPED_TRACE(c.path);
    bool linked = !c.linked;
    Captured captured = Capture([&] { linked = utils::IsObjectLinked(c.path); });
    EXPECT_EQ(linked, c.linked);
    // Inside single quotes an apostrophe is written by closing the quote, adding an escaped one
    // and opening it again. The -b option keeps the path out of the output of file, so grep cannot
    // match the directory's name.
    const std::string command = "file -b '" + tmp.path() + "/it'\\''s a linked dir/" +
                                fs::path(c.path).filename().string() + "' | grep -q linked";
    // The logged status is the raw wait status, which holds the exit code in its second byte: grep
    // exits with 1 when nothing matches, and 1 * 256 is 256.
    const std::string expected =
        "INFO Run command <" + command + "> with status " + std::to_string(c.linked ? 0 : 256);
    EXPECT_NE(std::find(captured.log.begin(), captured.log.end(), expected), captured.log.end())
        << testing::PrintToString(captured.log);
  }
}

}  // namespace
}  // namespace test
}  // namespace tuskel
