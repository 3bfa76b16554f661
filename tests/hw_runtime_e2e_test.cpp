// End-to-end tests of the interposition frame and the configuration: real processes with
// the built collector preloaded over the simulated runtime, asserting on what the
// application got back and on the exact log lines.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/process.h"

namespace {

using ::testing::ElementsAreArray;
using tuskel::test::BinPath;
using tuskel::test::CollectorEnv;
using tuskel::test::CollectorLibrary;
using tuskel::test::DemoKernels;
using tuskel::test::EnvChanges;
using tuskel::test::LogMessages;
using tuskel::test::PlainEnv;
using tuskel::test::RunResult;
using tuskel::test::SplitLines;
using tuskel::test::TempDir;

const char kUnloadLine[] = "HwCollector is automatically de-initialized in hw_init.cpp:Unload";

RunResult Driver(const std::vector<std::string>& commands, EnvChanges env) {
  std::vector<std::string> argv = {BinPath("tuskel-rtdriver")};
  argv.insert(argv.end(), commands.begin(), commands.end());
  return tuskel::test::Run(argv, {std::move(env), "", ""});
}

EnvChanges With(EnvChanges env, const std::map<std::string, std::string>& values) {
  for (const auto& [name, value] : values) env[name] = value;
  return env;
}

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

std::string Describe(const RunResult& r) {
  return "exit " + std::to_string(r.exit_code) + " signal " + std::to_string(r.term_signal) +
         "\nstdout:\n" + r.out + "stderr:\n" + r.err;
}

// The WARNING messages of a run, addresses blanked out.
std::set<std::string> Warnings(const std::string& err) {
  static const std::regex address("0x[0-9a-f]+");
  std::set<std::string> warnings;
  for (const auto& message : LogMessages(err)) {
    if (message.rfind("WARNING ", 0) == 0)
      warnings.insert(std::regex_replace(message, address, "0x"));
  }
  return warnings;
}

// The seven configuration lines of a collector that sees these values.
std::vector<std::string> ConfigLines(const std::string& data_path, const std::string& bolt_path,
                                     const std::string& tool_type, const std::string& bolt_flags,
                                     int jumpi) {
  return {"DEBUG HwCollector debug logging is enabled",
          "DEBUG Data path is set to: " + data_path,
          "DEBUG llvm-bolt tool path is set to: " + bolt_path,
          "DEBUG LLVM tools type is set to: " + tool_type,
          "DEBUG Additional flags for bolt tool are set to: " + bolt_flags,
          "DEBUG Additional flags fine tuning:",
          "DEBUG   TUSKEL_BOLT_DISABLE_JUMPI_REPLACEMENT: " + std::to_string(jumpi)};
}

// ---------------------------------------------------------------------------------
// The library in processes without any device runtime

TEST(PreloadedLibrary, LoadsAndUnloadsCleanlyInPlainPrograms) {
  // Nothing runs at load, so even a configured level writes nothing but the unload line.
  EnvChanges env = With(CollectorEnv(), {{"TUSKEL_LOG_LEVEL", "3"}});
  RunResult r = tuskel::test::Run({"/bin/true"}, {env, "", ""});
  EXPECT_TRUE(r.Exited(0)) << Describe(r);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, std::string(kUnloadLine) + "\n");

  // The shell leaves through _exit, which runs no destructor function: only its own
  // output then.
  r = tuskel::test::Run({"/bin/sh", "-c", "echo out; echo err >&2; exit 4"}, {env, "", ""});
  EXPECT_TRUE(r.Exited(4)) << Describe(r);
  EXPECT_EQ(r.out, "out\n");
  EXPECT_THAT(r.err, ::testing::AnyOf("err\n", std::string("err\n") + kUnloadLine + "\n"));
}

TEST(PreloadedLibrary, ExportsExactlyTheTwelveNamesAndNeedsNoRuntime) {
  RunResult defined =
      tuskel::test::Run({"nm", "-D", "--defined-only", CollectorLibrary()}, {PlainEnv(), "", ""});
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
      tuskel::test::Run({"nm", "-D", "--undefined-only", CollectorLibrary()}, {PlainEnv(), "", ""});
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
      tuskel::test::Run({"/bin/true"}, {With(CollectorEnv(), {{"LD_BIND_NOW", "1"}}), "", ""});
  EXPECT_TRUE(bound.Exited(0)) << Describe(bound);
  EXPECT_EQ(bound.err, std::string(kUnloadLine) + "\n");

  // Nothing runs at load: no object of the library needs dynamic initialisation.
  RunResult all = tuskel::test::Run({"nm", CollectorLibrary()}, {PlainEnv(), "", ""});
  ASSERT_TRUE(all.Exited(0)) << Describe(all);
  EXPECT_EQ(all.out.find("_GLOBAL__sub_I_"), std::string::npos) << "a static initialiser";

  RunResult dynamic =
      tuskel::test::Run({"readelf", "-d", CollectorLibrary()}, {PlainEnv(), "", ""});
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
  // Without the collector the program finds no definition: the names are truly absent.
  RunResult alone =
      tuskel::test::Run({TUSKEL_NO_RUNTIME_APP, "rtDeviceSynchronize"}, {PlainEnv(), "", ""});
  EXPECT_TRUE(alone.Exited(3)) << Describe(alone);
  for (const auto& [name, signature] : signatures) {
    RunResult r = tuskel::test::Run({TUSKEL_NO_RUNTIME_APP, name},
                                    {With(CollectorEnv(), {{"TUSKEL_LOG_LEVEL", "3"}}), "", ""});
    EXPECT_EQ(r.term_signal, SIGABRT) << name << "\n" << Describe(r);
    EXPECT_EQ(r.out, "") << name;
    std::vector<std::string> lines = SplitLines(r.err);
    ASSERT_EQ(lines.size(), 1u) << name << "\n" << r.err;
    EXPECT_TRUE(std::regex_match(lines[0], std::regex(R"(hw_runtime\.cpp:\d+: .*)"))) << lines[0];
    EXPECT_NE(
        lines[0].find(": " + signature + ": Assertion `" + name + "_orig != nullptr' failed."),
        std::string::npos)
        << lines[0];
  }
}

// A runtime that the application loads with dlopen, after the preloaded library, still
// provides the memory operations: the launch carries a buffer, and the synchronisation
// of its stream gives it back.
TEST(PreloadedLibrary, RuntimeLoadedAfterTheLibraryProvidesTheMemoryOperations) {
  TempDir dir;
  const std::string sim_report = dir.path() + "/sim";
  RunResult r = tuskel::test::Run(
      {TUSKEL_NO_RUNTIME_APP, "--load", tuskel::test::SimRuntimeLibrary(), "launch+sync"},
      {With(CollectorEnv(), {{"TUSKEL_LOG_LEVEL", "2"},
                             {"TUSKEL_DATA_PATH", dir.path()},
                             {"TUSKEL_SIM_REPORT", sim_report}}),
       "", ""});
  ASSERT_TRUE(r.Exited(0)) << Describe(r);
  EXPECT_EQ(r.out, "returned 0\nreturned 0\n");
  std::vector<std::string> messages = LogMessages(r.err);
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
  const std::string accounting = tuskel::test::ReadFileText(sim_report);
  EXPECT_THAT(accounting, ::testing::HasSubstr("device_allocs=1\n"));
  EXPECT_THAT(accounting, ::testing::HasSubstr("\ndevice_frees=1\n"));
  EXPECT_THAT(accounting, ::testing::HasSubstr("\ncounter_launches=1\n"));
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
      std::map<std::string, std::string> values = {{"TUSKEL_DATA_PATH", dir.path()},
                                                   {"TUSKEL_LOG_LEVEL", "1"}};
      if (fail) {
        values["TUSKEL_SIM_FAIL"] = std::string(c.function) + ":1:" + std::to_string(code);
      }
      RunResult plain = Driver(c.commands, With(PlainEnv(), values));
      RunResult traced = Driver(c.commands, With(CollectorEnv(), values));
      ASSERT_TRUE(plain.Exited(0)) << c.function << "\n" << Describe(plain);
      ASSERT_TRUE(traced.Exited(0)) << c.function << "\n" << Describe(traced);
      std::vector<std::string> codes = ResultCodes(traced.out);
      EXPECT_EQ(codes, ResultCodes(plain.out)) << c.function << " fail=" << fail;
      ASSERT_EQ(codes.size(), c.commands.size()) << traced.out;
      EXPECT_EQ(codes.back(), fail ? std::to_string(code) : "0") << c.function;
    }
  }
}

// Every allocation that collector work makes, one at a time, throws std::bad_alloc: the
// application still runs to its end, each call gets what the runtime returned, the
// runtime sees every call exactly once and its accounting stays clean.
TEST(EntryPoints, ExceptionsOfCollectorWorkNeverReachTheApplication) {
  if (tuskel::test::PreloadValue() != CollectorLibrary()) {
    GTEST_SKIP() << "the sanitizer runtime's operator new comes before the shim";
  }
  TempDir dir;
  const std::string kernels = DemoKernels();
  // The last devsync takes what a dump given up left behind.
  const std::vector<std::string> commands = {"register all " + kernels,
                                             "register dev " + kernels,
                                             "fnreg h1 1 vec_add",
                                             "launch 1 7 24",
                                             "launch_flag 1 7 24",
                                             "launch_handle h0 1 8 24",
                                             "sync 7",
                                             "sync_timeout 8 10",
                                             "launch 1 9 16",
                                             "devsync",
                                             "unregister h0",
                                             "unregister h1",
                                             "devsync"};
  const std::string report = dir.path() + "/throws";
  const std::string sim_report = dir.path() + "/sim";
  auto run = [&](long at) {
    EnvChanges env =
        With(CollectorEnv(), {{"TUSKEL_LOG_LEVEL", "1"},
                              {"TUSKEL_DATA_PATH", dir.path() + "/data"},
                              {"TUSKEL_TOOL_TYPE", "poc"},
                              {"TUSKEL_BOLT_PATH", tuskel::test::StandInDir() + "/llvm-bolt"},
                              {"TUSKEL_TEST_THROW_AT", std::to_string(at)},
                              {"TUSKEL_TEST_THROW_REPORT", report},
                              {"TUSKEL_SIM_REPORT", sim_report}});
    env["LD_PRELOAD"] = std::string(TUSKEL_THROW_SHIM) + ":" + CollectorLibrary();
    return Driver(commands, env);
  };
  // Result lines without the addresses, which differ from run to run.
  auto results = [](const std::string& out) {
    static const std::regex address(R"((ptr|stub)=0x[0-9a-f]+)");
    return std::regex_replace(out, address, "$1=");
  };
  auto sim_line = [&](const std::string& key) {
    for (const auto& line : SplitLines(tuskel::test::ReadFileText(sim_report))) {
      if (line.rfind(key + "=", 0) == 0) return line;
    }
    return key + " missing";
  };

  RunResult baseline = run(0);
  ASSERT_TRUE(baseline.Exited(0)) << Describe(baseline);
  std::smatch m;
  std::string counts = tuskel::test::ReadFileText(report);
  ASSERT_TRUE(std::regex_match(counts, m, std::regex("counted=(\\d+) thrown=0\n"))) << counts;
  const long allocations = std::stol(m[1].str());
  ASSERT_GT(allocations, 20) << "the collector's allocations are not seen";
  const std::set<std::string> baseline_warnings = Warnings(baseline.err);
  const std::string launches = sim_line("launches");
  const std::string registrations = sim_line("registrations");
  EXPECT_EQ(launches, "launches=4");

  for (long at = 1; at <= allocations; ++at) {
    RunResult r = run(at);
    ASSERT_TRUE(r.Exited(0)) << "allocation " << at << "\n" << Describe(r);
    EXPECT_EQ(results(r.out), results(baseline.out)) << "allocation " << at;
    EXPECT_THAT(tuskel::test::ReadFileText(report), ::testing::EndsWith(" thrown=1\n"))
        << "allocation " << at;
    // What was given up is reported: a WARNING that the run without the fault lacks.
    // The first allocation is the collector object itself, made before the level is
    // read, so its line is judged against level 0 and not written.
    if (at > 1) {
      std::set<std::string> added = Warnings(r.err);
      for (const auto& line : baseline_warnings) added.erase(line);
      EXPECT_FALSE(added.empty()) << "allocation " << at << "\n" << r.err;
    }
    EXPECT_EQ(sim_line("launches"), launches) << "allocation " << at;
    EXPECT_EQ(sim_line("registrations"), registrations) << "allocation " << at;
    EXPECT_EQ(sim_line("double_frees"), "double_frees=0") << "allocation " << at;
    EXPECT_EQ(sim_line("unknown_frees"), "unknown_frees=0") << "allocation " << at;
    EXPECT_EQ(sim_line("invalid_device_accesses"), "invalid_device_accesses=0")
        << "allocation " << at;
    // Every buffer is released: a launch whose recording was given up goes out plain.
    EXPECT_EQ(sim_line("device_outstanding"), "device_outstanding=0") << "allocation " << at;
  }
}

// A thread that ends inside collector work (cancelled at one of its cancellation points,
// or leaving with pthread_exit) unwinds through the entry point like through any C++
// frame: the process is not aborted and whatever the collector held is given back.
TEST(EntryPoints, ThreadEndingInsideCollectorWorkIsNotStopped) {
  if (tuskel::test::PreloadValue() != CollectorLibrary()) {
    GTEST_SKIP() << "the sanitizer runtime's operator new comes before the shim";
  }
  TempDir dir;
  const std::vector<std::string> commands = {"register dev " + DemoKernels(),
                                             "fnreg h0 1 vec_add",
                                             "launch 1 7 24",
                                             "launch_flag 1 8 24",
                                             "sync 7",
                                             "devsync",
                                             "unregister h0"};
  const std::string report = dir.path() + "/exits";
  const std::string sim_report = dir.path() + "/sim";
  auto run = [&](long at) {
    // Each run writes both reports anew at its exit; none may be read from the last run.
    std::remove(report.c_str());
    std::remove(sim_report.c_str());
    EnvChanges env = With(CollectorEnv(), {{"TUSKEL_LOG_LEVEL", "1"},
                                           {"TUSKEL_DATA_PATH", dir.path() + "/data"},
                                           {"TUSKEL_TEST_THROW_AT", std::to_string(at)},
                                           {"TUSKEL_TEST_THROW_KIND", "exit"},
                                           {"TUSKEL_TEST_THROW_REPORT", report},
                                           {"TUSKEL_SIM_REPORT", sim_report}});
    env["LD_PRELOAD"] = std::string(TUSKEL_THROW_SHIM) + ":" + CollectorLibrary();
    return Driver(commands, env);
  };
  RunResult baseline = run(0);
  ASSERT_TRUE(baseline.Exited(0)) << Describe(baseline);
  std::smatch m;
  const std::string counts = tuskel::test::ReadFileText(report);
  ASSERT_TRUE(std::regex_match(counts, m, std::regex("counted=(\\d+) thrown=0\n"))) << counts;
  const long allocations = std::stol(m[1].str());
  ASSERT_GT(allocations, 5) << "the collector's allocations are not seen";

  for (long at = 1; at <= allocations; ++at) {
    RunResult r = run(at);
    // The driver's main thread ended early; the process then exits with status 0.
    ASSERT_TRUE(r.Exited(0)) << "allocation " << at << "\n" << Describe(r);
    EXPECT_THAT(tuskel::test::ReadFileText(report), ::testing::EndsWith(" thrown=1\n"))
        << "allocation " << at;
    EXPECT_LT(SplitLines(r.out).size(), commands.size()) << "allocation " << at;
    const std::string accounting = tuskel::test::ReadFileText(sim_report);
    EXPECT_THAT(accounting, ::testing::HasSubstr("\ndouble_frees=0\n")) << "allocation " << at;
    EXPECT_THAT(accounting, ::testing::HasSubstr("\nunknown_frees=0\n")) << "allocation " << at;
    EXPECT_THAT(accounting, ::testing::HasSubstr("\nhost_outstanding=0\n")) << "allocation " << at;
  }
}

// ---------------------------------------------------------------------------------
// Log level and the "called" lines

TEST(EntryPoints, FirstCallWritesNoCalledLineAndLaterOnesDo) {
  RunResult r = Driver({"sync 1", "sync 1", "devsync", "sync_timeout 2 10"},
                       With(CollectorEnv(), {{"TUSKEL_LOG_LEVEL", "2"}}));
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
      Driver({"launch 1 0 null", "launch 1 0 0", "launch_flag 1 0 null", "launch_flag 1 0 0",
              "launch_handle null 1 0 null", "launch_handle null 1 0 0", "register dev null-bin",
              "register all null-handle", "unregister null", "fnreg null 1 k", "sync 3",
              "sync_timeout 3 5", "devsync", "devsync", "devsync"},
             With(CollectorEnv(), {{"TUSKEL_LOG_LEVEL", "2"},
                                   {"TUSKEL_SIM_FAIL",
                                    "rtFunctionRegister:1:9,rtStreamSynchronize:1:9,"
                                    "rtStreamSynchronizeWithTimeout:1:9,"
                                    "rtDeviceSynchronize:1:9"}}));
  ASSERT_TRUE(r.Exited(0)) << Describe(r);
  EXPECT_THAT(LogMessages(r.err),
              ElementsAreArray({"INFO rtDeviceSynchronize called", kUnloadLine}));
}

struct LevelCase {
  const char* value;  // nullptr: TUSKEL_LOG_LEVEL unset
  std::vector<std::string> messages;
};

TEST(Configuration, LevelDecidesWhichLinesAreWritten) {
  // Three device synchronisations, the third failing: the first creates the collector.
  const std::vector<std::string> warning = {"WARNING rtDeviceSynchronize returned error code 5"};
  const std::vector<std::string> info = {"INFO rtDeviceSynchronize called",
                                         "INFO rtDeviceSynchronize called"};
  std::vector<std::string> debug = ConfigLines("/tmp/tuskel", "", "", "", 0);
  for (const char* line : {"DEBUG Device results were dumped", "INFO rtDeviceSynchronize called",
                           "DEBUG Device results were dumped", "INFO rtDeviceSynchronize called"}) {
    debug.push_back(line);
  }
  debug.push_back(warning[0]);
  std::vector<std::string> level2 = info;
  level2.push_back(warning[0]);
  const std::vector<LevelCase> cases = {
      {nullptr, {}},  {"0", {}},     {"-1", {}},   {"abc", {}},
      {"1", warning}, {"2", level2}, {"3", debug}, {"7", debug},
  };
  for (const auto& c : cases) {
    EnvChanges env = With(CollectorEnv(), {{"TUSKEL_SIM_FAIL", "rtDeviceSynchronize:3:5"}});
    if (c.value != nullptr) env["TUSKEL_LOG_LEVEL"] = c.value;
    RunResult r = Driver({"devsync", "devsync", "devsync"}, env);
    ASSERT_TRUE(r.Exited(0)) << Describe(r);
    std::vector<std::string> expected = c.messages;
    expected.push_back(kUnloadLine);
    EXPECT_EQ(LogMessages(r.err), expected) << "TUSKEL_LOG_LEVEL=" << (c.value ? c.value : "unset");
  }
}

struct ConfigCase {
  std::map<std::string, std::string> env;
  std::vector<std::string> lines;
};

TEST(Configuration, SevenLinesInOrderAtDebugLevel) {
  const std::vector<ConfigCase> cases = {
      {{}, ConfigLines("/tmp/tuskel", "", "", "", 0)},
      {{{"TUSKEL_DATA_PATH", "/data/with space"},
        {"TUSKEL_BOLT_PATH", "/opt/bolt/llvm-bolt"},
        {"TUSKEL_TOOL_TYPE", "POC"},
        {"TUSKEL_BOLT_FLAGS", "-a -b=1"},
        {"TUSKEL_BOLT_DISABLE_JUMPI_REPLACEMENT", "1"}},
       ConfigLines("/data/with space", "/opt/bolt/llvm-bolt", "POC", "-a -b=1", 1)},
      // An empty data path stays empty.
      {{{"TUSKEL_DATA_PATH", ""}}, ConfigLines("", "", "", "", 0)},
      // The jump-replacement switch: strtol in base 10, non-zero means set.
      {{{"TUSKEL_BOLT_DISABLE_JUMPI_REPLACEMENT", "0"}}, ConfigLines("/tmp/tuskel", "", "", "", 0)},
      {{{"TUSKEL_BOLT_DISABLE_JUMPI_REPLACEMENT", "abc"}},
       ConfigLines("/tmp/tuskel", "", "", "", 0)},
      {{{"TUSKEL_BOLT_DISABLE_JUMPI_REPLACEMENT", "2"}}, ConfigLines("/tmp/tuskel", "", "", "", 1)},
  };
  for (const auto& c : cases) {
    EnvChanges env = With(CollectorEnv(), c.env);
    env["TUSKEL_LOG_LEVEL"] = "3";
    RunResult r = Driver({"sync 1"}, env);
    ASSERT_TRUE(r.Exited(0)) << Describe(r);
    std::vector<std::string> expected = c.lines;
    expected.push_back("DEBUG Stream 0x1 results were dumped");
    expected.push_back(kUnloadLine);
    std::vector<std::string> messages = LogMessages(r.err);
    // The stream dump's own opening line comes between the configuration and the end.
    messages.erase(std::remove(messages.begin(), messages.end(),
                               "DEBUG Dumping stream results for stream 0x1"),
                   messages.end());
    EXPECT_EQ(messages, expected) << r.err;
  }
}

// ---------------------------------------------------------------------------------
// Unload

TEST(Unload, WritesItsLineWhateverTheLevelAndWithoutACollector) {
  struct Case {
    std::vector<std::string> commands;
    const char* level;
  };
  const std::vector<Case> cases = {
      {{"devsync"}, nullptr},      // a collector, level 0
      {{"sleep 1"}, "3"},          // no entry point called: no collector ever made
      {{"launch 1 0 null"}, "3"},  // an entry point that makes no collector
  };
  for (const auto& c : cases) {
    EnvChanges env = CollectorEnv();
    if (c.level != nullptr) env["TUSKEL_LOG_LEVEL"] = c.level;
    RunResult r = Driver(c.commands, env);
    ASSERT_TRUE(r.Exited(0)) << Describe(r);
    EXPECT_EQ(r.err, std::string(kUnloadLine) + "\n") << c.commands[0];
  }
}

TEST(Unload, LaunchesNeverSynchronisedAreReportedAndTheirBuffersLeftAlone) {
  TempDir dir;
  const std::string sim_report = dir.path() + "/sim";
  RunResult r = Driver(
      {"register dev " + DemoKernels(), "fnreg h0 1 vec_add", "launch 1 5 24", "launch 1 5 24",
       "launch 1 6 24", "launch 1 6 24", "sync 6", "launch 1 8 24", "launch 1 0 24"},
      With(CollectorEnv(), {{"TUSKEL_LOG_LEVEL", "1"},
                            {"TUSKEL_DATA_PATH", dir.path()},
                            {"TUSKEL_SIM_REPORT", sim_report}}));
  ASSERT_TRUE(r.Exited(0)) << Describe(r);
  std::vector<std::string> messages = LogMessages(r.err);
  ASSERT_GE(messages.size(), 2u) << r.err;
  EXPECT_EQ(messages[messages.size() - 2],
            "WARNING 4 recorded launches on 3 streams were never written out");
  EXPECT_EQ(messages.back(), kUnloadLine);
  // Six buffers made, the two of stream 6 released by its dump, four left to the process.
  std::string accounting = tuskel::test::ReadFileText(sim_report);
  EXPECT_THAT(accounting, ::testing::HasSubstr("device_allocs=6\n"));
  EXPECT_THAT(accounting, ::testing::HasSubstr("device_outstanding=4\n"));
  EXPECT_THAT(accounting, ::testing::HasSubstr("double_frees=0\n"));
}

// ---------------------------------------------------------------------------------
// Concurrent first calls

TEST(Singleton, ConcurrentFirstLaunchesMakeOneCollector) {
  TempDir dir;
  RunResult r =
      Driver({"concurrent 8 2 1 1"}, With(CollectorEnv(), {{"TUSKEL_LOG_LEVEL", "3"},
                                                           {"TUSKEL_DATA_PATH", dir.path()},
                                                           {"TUSKEL_SIM_CHEAP_DEVICE", "1"}}));
  ASSERT_TRUE(r.Exited(0)) << Describe(r);
  EXPECT_EQ(r.out, "concurrent launches=16 errors=0\n");
  std::vector<std::string> messages = LogMessages(r.err);
  EXPECT_EQ(
      std::count(messages.begin(), messages.end(), "DEBUG HwCollector debug logging is enabled"), 1)
      << r.err;
  EXPECT_EQ(
      std::count(messages.begin(), messages.end(), "DEBUG Data path is set to: " + dir.path()), 1);
  EXPECT_EQ(messages.back(), kUnloadLine);
}

}  // namespace
