// The installed copy and the unpacked Debian package run the demo on their own: nothing
// of the build tree on PATH, the collector and the runtime found beside the programs.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/json.h"
#include "tests/support/process.h"
#include "utils/collector_env.h"

namespace tuskel {
namespace test {
namespace {

namespace fs = std::filesystem;

// What a sanitizer build must preload ahead of everything, followed by ":", or "".
std::string SanitizerPrefix() {
  const std::string runtime = SanitizerRuntime();
  return runtime.empty() ? "" : runtime + ":";
}

// Starts from PlainEnv and replaces only what decides where programs and libraries are found. The
// root is the directory that holds bin, lib and libexec: the prefix itself for an installed copy,
// but the usr directory below the unpacking point for the package.
EnvChanges InstalledEnv(const std::string& root) {
  EnvChanges env = PlainEnv();
  // The installed stand-ins are the only rewriter and linker there are.
  env["PATH"] = root + "/libexec/tuskel/standins:/usr/bin:/bin";
  // A library path from the caller's environment could hide a library that the programs fail to
  // find beside themselves.
  env["LD_LIBRARY_PATH"] = std::nullopt;
  if (!SanitizerRuntime().empty()) env["LD_PRELOAD"] = SanitizerRuntime();
  return env;
}

// Both tests end here. A failed ASSERT returns from this function only, so callers must keep
// nothing after the call that relies on its success. Every run uses work as its current directory,
// which is how report finds the relative demo-run that record made.
void RunDemoFrom(const std::string& root, const std::string& work) {
  for (const char* file : {"bin/tuskel", "bin/tuskel-demo", "lib/libtuskel_hwcollector.so",
                           "lib/libtuskel_simrt.so", "lib/tuskel/demo_kernels.o",
                           "libexec/tuskel/standins/llvm-bolt", "libexec/tuskel/standins/ld.lld",
                           "share/doc/tuskel/README.md", "share/doc/tuskel/copyright",
                           "share/doc/tuskel/changelog.gz", "share/man/man1/tuskel.1.gz"}) {
    EXPECT_TRUE(fs::is_regular_file(root + "/" + file)) << file;
  }
  EnvChanges env = InstalledEnv(root);
  std::string tuskel = root + "/bin/tuskel";

  // Recording env instead of the demo makes the program print the environment it was given, so the
  // paths that record chose can be read from its output.
  RunResult seen =
      tuskel::test::Run({tuskel, "record", "--tool", "qdx", "--", "/usr/bin/env"}, {env, work, ""});
  ASSERT_TRUE(seen.Exited(0)) << seen.err;
  // The closing newline pins the end of the value: the collector comes last, after the sanitizer
  // runtime if there is one.
  EXPECT_NE(
      seen.out.find("LD_PRELOAD=" + SanitizerPrefix() + root + "/lib/libtuskel_hwcollector.so\n"),
      std::string::npos)
      << seen.out;
  EXPECT_NE(seen.out.find(std::string(env::kBoltPath) + "=" + root +
                          "/libexec/tuskel/standins/llvm-bolt\n"),
            std::string::npos)
      << seen.out;

  RunResult record = tuskel::test::Run(
      {tuskel, "record", "--tool", "qdx", "-o", "demo-run", "--", root + "/bin/tuskel-demo"},
      {env, work, ""});
  ASSERT_TRUE(record.Exited(0)) << record.err << record.out;
  std::vector<std::string> lines = SplitLines(record.err);
  // Calling back() on an empty vector is undefined, so an empty error stream has to stop the
  // function here.
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(),
            "tuskel record: 5 result files of 5 kernels in demo-run (2 of 2 device "
            "binaries instrumented)");

  RunResult report = tuskel::test::Run({tuskel, "report", "--json", "demo-run"}, {env, work, ""});
  ASSERT_TRUE(report.Exited(0)) << report.err;
  Json doc = JsonParser::Parse(report.out);
  EXPECT_EQ(doc["kernels"].size(), 5u);
  EXPECT_EQ(doc["problems"].size(), 0u);

  RunResult kernels =
      tuskel::test::Run({tuskel, "kernels", root + "/lib/tuskel/demo_kernels.o"}, {env, work, ""});
  EXPECT_TRUE(kernels.Exited(0)) << kernels.err;
  EXPECT_NE(kernels.out.find(": 5 kernels"), std::string::npos) << kernels.out;
}

TEST(Install, InstalledCopyRunsTheDemo) {
  TempDir prefix, work;
  RunResult install =
      tuskel::test::Run({TUSKEL_CMAKE_COMMAND, "--install", BuildDir(), "--prefix", prefix.path()});
  ASSERT_TRUE(install.Exited(0)) << install.out << install.err;
  RunDemoFrom(prefix.path(), work.path());
}

TEST(Install, DebianPackageUnpackedRunsTheDemo) {
  if (tuskel::test::Run({"sh", "-c", "command -v dpkg-deb"}).exit_code != 0)
    GTEST_SKIP() << "no dpkg-deb";
  TempDir out, root, work;
  RunResult pack = tuskel::test::Run({TUSKEL_CPACK_COMMAND, "-G", "DEB", "--config",
                                      BuildDir() + "/CPackConfig.cmake", "-B", out.path()});
  ASSERT_TRUE(pack.Exited(0)) << pack.out << pack.err;
  // The package's file name is found by its extension, so the test doesn't depend on how version
  // and architecture are spelled in it. A string still empty after the loop means that no package
  // was made.
  std::string deb;
  for (const auto& e : fs::directory_iterator(out.path())) {
    if (e.path().extension() == ".deb") deb = e.path().string();
  }
  ASSERT_FALSE(deb.empty()) << pack.out;

  RunResult fields = tuskel::test::Run({"dpkg-deb", "-f", deb, "Package", "Version"});
  ASSERT_TRUE(fields.Exited(0)) << fields.err;
  // Asked for more than one field, dpkg-deb puts each name before its value, hence the two
  // labelled lines.
  EXPECT_EQ(fields.out, std::string("Package: tuskel\nVersion: ") + TUSKEL_VERSION + "\n");
  RunResult unpack = tuskel::test::Run({"dpkg-deb", "-x", deb, root.path()});
  ASSERT_TRUE(unpack.Exited(0)) << unpack.err;
  RunDemoFrom(root.path() + "/usr", work.path());
}

}  // namespace
}  // namespace test
}  // namespace tuskel
