// The preloaded library and its ten entry points end to end: real processes with the
// built collector preloaded over the simulated runtime, asserting on what the
// application got back and on the exact log lines.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/driver.h"
#include "tests/support/process.h"
#include "utils/collector_env.h"

namespace tuskel {
namespace test {
namespace {

using ::testing::ElementsAreArray;

// The "rc=" value of every result line, in order.
std::vector<std::string> ResultCodes(const std::string& out) {
  std::vector<std::string> codes;
  static const std::regex rc(R"(\brc=(-?\d+))");
  for (const auto& line : SplitLines(out)) {
    std::smatch m;
    codes.push_back(std::regex_search(line, m, rc) ? m[1].str() : "none: " + line);
  }
  return codes;
}

// ---------------------------------------------------------------------------------
// The library in processes without any device runtime

TEST(PreloadedLibrary, LoadsAndUnloadsCleanlyInPlainPrograms) {
  // Nothing runs at load, so even a configured level writes nothing but the unload line.
  EnvChanges collector_env = With(CollectorEnv(), {{env::kLogLevel, "3"}});
  RunResult r = test::Run({"/bin/true"}, {collector_env, "", ""});
  EXPECT_TRUE(r.Exited(0)) << Describe(r);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, std::string(kUnloadLine) + "\n");

  // The shell leaves through _exit, which runs no destructor function: only its own
  // output then.
  r = test::Run({"/bin/sh", "-c", "echo out; echo err >&2; exit 4"}, {collector_env, "", ""});
  EXPECT_TRUE(r.Exited(4)) << Describe(r);
  EXPECT_EQ(r.out, "out\n");
  EXPECT_THAT(r.err, ::testing::AnyOf("err\n", std::string("err\n") + kUnloadLine + "\n"));
}

TEST(PreloadedLibrary, ExportsExactlyTheTwelveNamesAndNeedsNoRuntime) {
  RunResult defined =
      test::Run({"nm", "-D", "--defined-only", CollectorLibrary()}, {PlainEnv(), "", ""});
  ASSERT_TRUE(defined.Exited(0)) << Describe(defined);
  std::map<std::string, char> exported;
  for (const auto& line : SplitLines(defined.out)) {
    std::istringstream words(line);
    std::string address, type, name;
    words >> address >> type >> name;
    exported[name] = type[0];
  }
  const std::map<std::string, char> expected = {{"rtDevBinaryRegister", 'T'},
                                                {"rtDevBinaryUnRegister", 'T'},
                                                {"rtFunctionRegister", 'T'},
                                                {"rtRegisterAllKernel", 'T'},
                                                {"rtKernelLaunch", 'T'},
                                                {"rtKernelLaunchWithHandleV2", 'T'},
                                                {"rtKernelLaunchWithFlagV2", 'T'},
                                                {"rtStreamSynchronize", 'T'},
                                                {"rtStreamSynchronizeWithTimeout", 'T'},
                                                {"rtDeviceSynchronize", 'T'},
                                                {"collector", 'B'},
                                                {"tuskel_log_level", 'B'}};
  EXPECT_EQ(exported, expected) << defined.out;

  // The only runtime names the library refers to are the six memory operations, all weak.
  RunResult undefined =
      test::Run({"nm", "-D", "--undefined-only", CollectorLibrary()}, {PlainEnv(), "", ""});
  ASSERT_TRUE(undefined.Exited(0)) << Describe(undefined);
  std::set<std::string> runtime_names;
  for (const auto& line : SplitLines(undefined.out)) {
    std::istringstream words(line);
    std::string type, name;
    words >> type >> name;
    if (name.rfind("rt", 0) != 0) continue;
    EXPECT_EQ(type, "w") << line;
    runtime_names.insert(name);
  }
  EXPECT_EQ(runtime_names, (std::set<std::string>{"rtFree", "rtFreeHost", "rtMalloc",
                                                  "rtMallocHost", "rtMemcpy", "rtMemset"}));
  // Every other reference is satisfied by the needed libraries: with all binding done at
  // load, the library still loads into a program that has no runtime.
  RunResult bound =
      test::Run({"/bin/true"}, {With(CollectorEnv(), {{"LD_BIND_NOW", "1"}}), "", ""});
  EXPECT_TRUE(bound.Exited(0)) << Describe(bound);
  EXPECT_EQ(bound.err, std::string(kUnloadLine) + "\n");

  // Nothing runs at load: no object of the library needs dynamic initialisation.
  RunResult all = test::Run({"nm", CollectorLibrary()}, {PlainEnv(), "", ""});
  ASSERT_TRUE(all.Exited(0)) << Describe(all);
  EXPECT_EQ(all.out.find("_GLOBAL__sub_I_"), std::string::npos) << "a static initialiser";

  RunResult dynamic = test::Run({"readelf", "-d", CollectorLibrary()}, {PlainEnv(), "", ""});
  ASSERT_TRUE(dynamic.Exited(0)) << Describe(dynamic);
  static const std::regex needed(R"(\(NEEDED\)\s+Shared library: \[([^\]]+)\])");
  static const std::regex allowed(
      R"(^(libstdc\+\+|libgcc_s|libc|libm|libdl|libpthread|ld-linux-[\w-]+|libasan|libubsan|libtsan)\.so(\.[\d.]+)?$)");
  std::vector<std::string> libraries;
  for (const auto& line : SplitLines(dynamic.out)) {
    std::smatch m;
    if (std::regex_search(line, m, needed)) libraries.push_back(m[1].str());
    // Lazy binding: the memory operations are resolved when first called, if ever.
    if (line.find("(FLAGS") != std::string::npos) {
      EXPECT_EQ(line.find("NOW"), std::string::npos) << line;
    }
    EXPECT_EQ(line.find("(BIND_NOW)"), std::string::npos) << line;
  }
  EXPECT_FALSE(libraries.empty()) << dynamic.out;
  for (const auto& library : libraries) {
    EXPECT_TRUE(std::regex_match(library, allowed)) << "needed library: " << library;
  }
}

// A process that has no runtime, calling each entry point through the preloaded library:
// the lookup of the real function fails and the process stops with that assertion.
TEST(PreloadedLibrary, MissingRealFunctionStopsTheProcessWithItsAssertion) {
  const std::map<std::string, std::string> signatures = {
      {"rtDevBinaryRegister", "rtError_t rtDevBinaryRegister(const rtDevBinary_t*, void**)"},
      {"rtDevBinaryUnRegister", "rtError_t rtDevBinaryUnRegister(void*)"},
      {"rtFunctionRegister",
       "rtError_t rtFunctionRegister(void*, const void*, const char_t*, const void*, uint32_t)"},
      {"rtRegisterAllKernel", "rtError_t rtRegisterAllKernel(const rtDevBinary_t*, void**)"},
      {"rtKernelLaunch",
       "rtError_t rtKernelLaunch(const void*, uint32_t, void*, uint32_t, rtSmDesc_t*, "
       "rtStream_t)"},
      {"rtKernelLaunchWithHandleV2",
       "rtError_t rtKernelLaunchWithHandleV2(void*, uint64_t, uint32_t, rtArgsEx_t*, "
       "rtSmDesc_t*, rtStream_t, const rtTaskCfgInfo_t*)"},
      {"rtKernelLaunchWithFlagV2",
       "rtError_t rtKernelLaunchWithFlagV2(const void*, uint32_t, rtArgsEx_t*, rtSmDesc_t*, "
       "rtStream_t, uint32_t, const rtTaskCfgInfo_t*)"},
      {"rtStreamSynchronize", "rtError_t rtStreamSynchronize(rtStream_t)"},
      {"rtStreamSynchronizeWithTimeout",
       "rtError_t rtStreamSynchronizeWithTimeout(rtStream_t, int32_t)"},
      {"rtDeviceSynchronize", "rtError_t rtDeviceSynchronize()"}};
  DriverOptions no_runtime_app;
  no_runtime_app.program = TUSKEL_NO_RUNTIME_APP;
  // Without the collector the program finds no definition: the names are truly absent.
  RunResult alone = RunDriver({"rtDeviceSynchronize"}, PlainEnv(), no_runtime_app).result;
  EXPECT_TRUE(alone.Exited(3)) << Describe(alone);
  for (const auto& [name, signature] : signatures) {
    RunResult r =
        RunDriver({name}, With(CollectorEnv(), {{env::kLogLevel, "3"}}), no_runtime_app).result;
    EXPECT_EQ(r.term_signal, SIGABRT) << name << "\n" << Describe(r);
    EXPECT_EQ(r.out, "") << name;
    std::vector<std::string> lines = SplitLines(r.err);
    ASSERT_EQ(lines.size(), 1u) << name << "\n" << r.err;
    EXPECT_TRUE(std::regex_match(lines[0], std::regex(R"(hw_runtime\.cpp:\d+: .*)"))) << lines[0];
    // The compiler writes the function's text: clang puts a blank before each "*" of a
    // parameter type, GCC none.
    const std::string line = std::regex_replace(lines[0], std::regex(R"( \*)"), "*");
    EXPECT_NE(line.find(": " + signature + ": Assertion `" + name + "_orig != nullptr' failed."),
              std::string::npos)
        << lines[0];
  }
}

// A runtime that the application loads with dlopen, after the preloaded library, still
// provides the memory operations: the launch carries a buffer, and the synchronisation
// of its stream gives it back.
TEST(PreloadedLibrary, RuntimeLoadedAfterTheLibraryProvidesTheMemoryOperations) {
  TempDir dir;
  DriverOptions no_runtime_app;
  no_runtime_app.program = TUSKEL_NO_RUNTIME_APP;
  no_runtime_app.trace = Trace::kOn;
  const DriverRun run = RunDriver(
      {"--load", SimRuntimeLibrary(), "launch+sync"},
      With(CollectorEnv(), {{env::kLogLevel, "2"}, {env::kDataPath, dir.path()}}), no_runtime_app);
  const RunResult& r = run.result;
  ASSERT_TRUE(r.Exited(0)) << Describe(r);
  EXPECT_EQ(r.out, "returned 0\nreturned 0\n");
  const std::vector<std::string>& messages = run.log;
  EXPECT_EQ(std::count_if(messages.begin(), messages.end(),
                          [](const std::string& m) {
                            return m.rfind("INFO Device buffer ", 0) == 0 &&
                                   m.find(" (16777216 bytes) allocated") != std::string::npos;
                          }),
            1)
      << r.err;
  EXPECT_THAT(
      messages,
      ::testing::Not(::testing::Contains("WARNING Device memory operations are not available")));
  EXPECT_EQ(run.report["device_allocs"], 1u);
  EXPECT_EQ(run.report["device_frees"], 1u);
  // The runtime found the collector's live buffer in the launch's block (the kernel is
  // not one of an instrumented binary, so it counts nothing there).
  std::vector<std::string> launches;
  for (const std::string& line : run.trace) {
    if (line.rfind("rtKernelLaunch ", 0) == 0) launches.push_back(line);
  }
  ASSERT_EQ(launches.size(), 1u);
  EXPECT_THAT(launches[0], ::testing::ContainsRegex(" buffer=0x[0-9a-f]+ counters=0$"));
}

// ---------------------------------------------------------------------------------
// Results: the application gets exactly what the runtime returned

struct EntryCase {
  const char* function;
  std::vector<std::string> commands;  // the last one calls `function` for the first time
};

TEST(EntryPoints, ReturnTheRealResultUnchangedErrorsIncluded) {
  TempDir dir;
  const std::string kernels = DemoKernels();
  const std::vector<EntryCase> cases = {
      {"rtDevBinaryRegister", {"register dev " + kernels}},
      {"rtRegisterAllKernel", {"register all " + kernels}},
      {"rtDevBinaryUnRegister", {"register dev " + kernels, "unregister h0"}},
      {"rtFunctionRegister", {"register dev " + kernels, "fnreg h0 1 vec_add"}},
      {"rtKernelLaunch", {"register dev " + kernels, "fnreg h0 1 vec_add", "launch 1 7 24"}},
      {"rtKernelLaunchWithFlagV2",
       {"register dev " + kernels, "fnreg h0 1 vec_add", "launch_flag 1 7 24"}},
      {"rtKernelLaunchWithHandleV2", {"register all " + kernels, "launch_handle h0 1 7 24"}},
      {"rtStreamSynchronize", {"sync 7"}},
      {"rtStreamSynchronizeWithTimeout", {"sync_timeout 7 100"}},
      {"rtDeviceSynchronize", {"devsync"}},
  };
  int code = 207001;
  for (const auto& c : cases) {
    ++code;
    for (bool fail : {false, true}) {
      EnvChanges values = {{env::kDataPath, dir.path()}, {env::kLogLevel, "1"}};
      if (fail) values[kSimFail] = std::string(c.function) + ":1:" + std::to_string(code);
      RunResult plain = RunDriver(c.commands, With(PlainEnv(), values)).result;
      RunResult traced = RunDriver(c.commands, With(CollectorEnv(), values)).result;
      ASSERT_TRUE(plain.Exited(0)) << c.function << "\n" << Describe(plain);
      ASSERT_TRUE(traced.Exited(0)) << c.function << "\n" << Describe(traced);
      std::vector<std::string> codes = ResultCodes(traced.out);
      EXPECT_EQ(codes, ResultCodes(plain.out)) << c.function << " fail=" << fail;
      ASSERT_EQ(codes.size(), c.commands.size()) << traced.out;
      EXPECT_EQ(codes.back(), fail ? std::to_string(code) : "0") << c.function;
    }
  }
}

// ---------------------------------------------------------------------------------
// Log level and the "called" lines

TEST(EntryPoints, FirstCallWritesNoCalledLineAndLaterOnesDo) {
  RunResult r = RunDriver({"sync 1", "sync 1", "devsync", "sync_timeout 2 10"},
                          With(CollectorEnv(), {{env::kLogLevel, "2"}}))
                    .result;
  ASSERT_TRUE(r.Exited(0)) << Describe(r);
  EXPECT_THAT(
      LogMessages(r.err),
      ElementsAreArray({"INFO rtStreamSynchronize called", "INFO rtDeviceSynchronize called",
                        "INFO rtStreamSynchronizeWithTimeout called", kUnloadLine}));
}

TEST(EntryPoints, CallsThatReachNoCollectorOperationCreateNoCollector) {
  // Each of these returns before any collector work; the collector only comes into being
  // with the final device synchronisation, so only the one after it has a "called" line.
  RunResult r =
      RunDriver({"launch 1 0 null", "launch 1 0 0", "launch_flag 1 0 null", "launch_flag 1 0 0",
                 "launch_handle null 1 0 null", "launch_handle null 1 0 0", "register dev null-bin",
                 "register all null-handle", "unregister null", "fnreg null 1 k", "sync 3",
                 "sync_timeout 3 5", "devsync", "devsync", "devsync"},
                With(CollectorEnv(), {{env::kLogLevel, "2"},
                                      {kSimFail,
                                       "rtFunctionRegister:1:9,rtStreamSynchronize:1:9,"
                                       "rtStreamSynchronizeWithTimeout:1:9,"
                                       "rtDeviceSynchronize:1:9"}}))
          .result;
  ASSERT_TRUE(r.Exited(0)) << Describe(r);
  EXPECT_THAT(LogMessages(r.err),
              ElementsAreArray({"INFO rtDeviceSynchronize called", kUnloadLine}));
}

}  // namespace
}  // namespace test
}  // namespace tuskel
