// tuskel record: runs a program with the collector preloaded and configured, passes
// signals on to it, and gives back its exit status.
#include <fcntl.h>
#include <getopt.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include "tools/cli.h"
#include "tools/output_pattern.h"
#include "tools/result_files.h"
#include "utils/collector_env.h"

extern char** environ;

#ifndef TUSKEL_BIN_TO_LIB
#define TUSKEL_BIN_TO_LIB "../lib"
#endif

namespace tuskel {
namespace cli {
namespace {

namespace fs = std::filesystem;

const char kCommand[] = "record";
const char kLibraryName[] = "libtuskel_hwcollector.so";

const char kUsage[] =
    "Usage: tuskel record [OPTIONS] [--] PROGRAM [ARGS...]\n"
    "Runs PROGRAM with the collector preloaded; every kernel launch that the program\n"
    "synchronises leaves one result file in the data directory.\n"
    "\n"
    "Options:\n"
    "  -o, --output DIR           data directory, created with its parents (default: a\n"
    "                             new tuskel-N in the current directory). In DIR, %p is\n"
    "                             the launcher's process id, %h the host name, %q{NAME}\n"
    "                             the value of the environment variable NAME, %% a '%'\n"
    "      --tool poc|qdx         instrumentation tool chain (TUSKEL_TOOL_TYPE)\n"
    "      --rewriter PATH        binary rewriter (TUSKEL_BOLT_PATH; default: llvm-bolt\n"
    "                             found on PATH)\n"
    "      --rewriter-flags TEXT  extra options for the rewriter (TUSKEL_BOLT_FLAGS)\n"
    "      --no-jump-replacement  no jump replacement in the qdx chain\n"
    "                             (TUSKEL_BOLT_DISABLE_JUMPI_REPLACEMENT=1)\n"
    "      --log-level N          0 to 3 (TUSKEL_LOG_LEVEL; default 1, every warning)\n"
    "  -h, --help                 show this help\n"
    "\n"
    "Values already in the environment are the defaults, except for the data\n"
    "directory, which only -o chooses. The collector library is found beside the\n"
    "installation (../lib from tuskel) or at TUSKEL_LIBRARY, and is put first in\n"
    "LD_PRELOAD. The exit status is PROGRAM's, or 128 + the signal that ended it.\n";

struct RecordOptions {
  std::optional<std::string> output;
  std::optional<std::string> tool;
  std::optional<std::string> rewriter;
  std::optional<std::string> rewriter_flags;
  std::optional<std::string> log_level;
  bool no_jump_replacement = false;
  bool help = false;
  std::vector<std::string> program;
};

enum OptionId { kTool = 256, kRewriter, kRewriterFlags, kNoJumpReplacement, kLogLevel };

// Returns 0, or kExitUsage after printing the error.
int ParseOptions(int argc, char** argv, RecordOptions* options) {
  static const struct option kLongOptions[] = {
      {"output", required_argument, nullptr, 'o'},
      {"tool", required_argument, nullptr, kTool},
      {"rewriter", required_argument, nullptr, kRewriter},
      {"rewriter-flags", required_argument, nullptr, kRewriterFlags},
      {"no-jump-replacement", no_argument, nullptr, kNoJumpReplacement},
      {"log-level", required_argument, nullptr, kLogLevel},
      {"help", no_argument, nullptr, 'h'},
      {nullptr, 0, nullptr, 0}};
  optind = 0;  // a full re-initialisation of getopt
  opterr = 0;
  // "+": options end at PROGRAM, whose own options are left to it.
  int c;
  while ((c = getopt_long(argc, argv, "+:o:h", kLongOptions, nullptr)) != -1) {
    switch (c) {
      case 'o':
        options->output = optarg;
        break;
      case kTool:
        options->tool = optarg;
        break;
      case kRewriter:
        options->rewriter = optarg;
        break;
      case kRewriterFlags:
        options->rewriter_flags = optarg;
        break;
      case kNoJumpReplacement:
        options->no_jump_replacement = true;
        break;
      case kLogLevel: {
        long long level = 0;
        if (!ParseInteger(optarg, 0, 3, &level)) {
          PrintError(kCommand,
                     std::string("--log-level must be 0, 1, 2 or 3, not '") + optarg + "'");
          return kExitUsage;
        }
        options->log_level = std::to_string(level);
        break;
      }
      case 'h':
        options->help = true;
        return 0;
      default:
        return OptionError(kCommand, c, argv[optind - 1]);
    }
  }
  for (int i = optind; i < argc; ++i) options->program.push_back(argv[i]);
  if (options->program.empty()) {
    PrintError(kCommand, "no PROGRAM to run (see tuskel record --help)");
    return kExitUsage;
  }
  return 0;
}

const char* GetEnv(const char* name) { return std::getenv(name); }

bool IsExecutableFile(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(path.c_str(), X_OK) == 0;
}

// A program name as execvp would find it: a name with a "/" as it stands (made
// absolute), any other one through PATH. Empty when there is none.
std::string FindProgram(const std::string& name) {
  if (name.find('/') != std::string::npos) {
    return IsExecutableFile(name) ? fs::absolute(name).lexically_normal().string() : "";
  }
  const char* path = GetEnv("PATH");
  std::string dirs = path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin";
  size_t start = 0;
  while (true) {
    size_t end = dirs.find(':', start);
    std::string dir =
        dirs.substr(start, end == std::string::npos ? std::string::npos : end - start);
    std::string candidate = (dir.empty() ? std::string(".") : dir) + "/" + name;
    if (IsExecutableFile(candidate)) return fs::absolute(candidate).lexically_normal().string();
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return "";
}

// The collector library: TUSKEL_LIBRARY, or beside the installation of this executable.
bool FindLibrary(std::string* library, std::string* error) {
  if (const char* configured = GetEnv("TUSKEL_LIBRARY")) {
    std::error_code ec;
    if (!fs::is_regular_file(configured, ec)) {
      *error = std::string("TUSKEL_LIBRARY names no file: ") + configured;
      return false;
    }
    *library = fs::absolute(configured).lexically_normal().string();
    return true;
  }
  std::error_code ec;
  fs::path self = fs::read_symlink("/proc/self/exe", ec);
  if (ec) {
    *error = "cannot find the tuskel executable: " + ec.message() + " (set TUSKEL_LIBRARY)";
    return false;
  }
  std::vector<fs::path> candidates;
  fs::path bin_to_lib = TUSKEL_BIN_TO_LIB;
  candidates.push_back(bin_to_lib.is_absolute() ? bin_to_lib / kLibraryName
                                                : self.parent_path() / bin_to_lib / kLibraryName);
  candidates.push_back(self.parent_path() / ".." / "lib" / kLibraryName);  // the build tree
  for (const auto& candidate : candidates) {
    if (fs::is_regular_file(candidate, ec)) {
      *library = candidate.lexically_normal().string();
      return true;
    }
  }
  *error = "collector library not found at " + candidates[0].lexically_normal().string() +
           " (set TUSKEL_LIBRARY)";
  return false;
}

bool IsSanitizerRuntime(const std::string& entry) {
  std::string base = fs::path(entry).filename().string();
  for (const char* prefix : {"libasan.so", "libtsan.so", "libubsan.so", "libclang_rt."}) {
    if (base.rfind(prefix, 0) == 0) return true;
  }
  return false;
}

// The collector first, keeping what the user preloads; a sanitizer runtime at the head
// stays there, since it must be the first library of every process.
std::string PrefixedPreload(const std::string& library, const char* existing) {
  std::vector<std::string> entries;
  std::string text = existing != nullptr ? existing : "";
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find_first_of(": ", start);
    if (end == std::string::npos) end = text.size();
    std::string entry = text.substr(start, end - start);
    if (!entry.empty() && entry != library) entries.push_back(entry);
    start = end + 1;
  }
  size_t head = 0;
  while (head < entries.size() && IsSanitizerRuntime(entries[head])) ++head;
  entries.insert(entries.begin() + static_cast<long>(head), library);
  std::string joined;
  for (const auto& entry : entries) joined += (joined.empty() ? "" : ":") + entry;
  return joined;
}

void SetEnv(std::vector<std::string>* env, const std::string& name, const std::string& value) {
  std::string prefix = name + "=";
  for (auto& entry : *env) {
    if (entry.rfind(prefix, 0) == 0) {
      entry = prefix + value;
      return;
    }
  }
  env->push_back(prefix + value);
}

// A new tuskel-N in the current directory, N the first free number from 1. mkdir
// answers whether a number is free, so two launchers never share a directory.
bool MakeNumberedDirectory(std::string* dir, std::string* error) {
  for (unsigned n = 1; n < 1000000; ++n) {
    std::string candidate = "tuskel-" + std::to_string(n);
    if (mkdir(candidate.c_str(), 0777) == 0) {
      *dir = candidate;
      return true;
    }
    if (errno != EEXIST) {
      *error = "cannot create " + candidate + ": " + std::strerror(errno);
      return false;
    }
  }
  *error = "no free tuskel-N name in the current directory";
  return false;
}

bool MakeDirectory(const std::string& dir, std::string* error) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) {
    *error = "cannot create " + dir + ": " + ec.message();
    return false;
  }
  if (!fs::is_directory(dir, ec)) {
    *error = dir + " exists and is not a directory";
    return false;
  }
  return true;
}

volatile sig_atomic_t g_child_pid = 0;

void ForwardSignal(int signal_number, siginfo_t* info, void*) {
  // A signal the kernel sent to the terminal's process group reached the child too.
  if (info != nullptr && info->si_code > 0) return;
  int saved_errno = errno;
  pid_t child = g_child_pid;
  if (child > 0) kill(child, signal_number);
  errno = saved_errno;
}

const int kForwardedSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
bool g_forwarding[sizeof(kForwardedSignals) / sizeof(kForwardedSignals[0])] = {};

void InstallForwarding() {
  for (size_t i = 0; i < sizeof(kForwardedSignals) / sizeof(kForwardedSignals[0]); ++i) {
    struct sigaction old_action;
    sigaction(kForwardedSignals[i], nullptr, &old_action);
    if (old_action.sa_handler == SIG_IGN) continue;  // ignored for us, ignored for the child
    struct sigaction action;
    std::memset(&action, 0, sizeof(action));
    action.sa_sigaction = ForwardSignal;
    // No SA_RESTART: the wait for the child returns EINTR, so that runtimes that defer
    // handlers to the end of a system call run this one at once.
    action.sa_flags = SA_SIGINFO;
    sigemptyset(&action.sa_mask);
    sigaction(kForwardedSignals[i], &action, nullptr);
    g_forwarding[i] = true;
  }
}

// In the child before its exec: a signal forwarded before the exec must act on the
// child, not run the launcher's handler there.
void DefaultForwardedSignals() {
  for (size_t i = 0; i < sizeof(kForwardedSignals) / sizeof(kForwardedSignals[0]); ++i) {
    if (g_forwarding[i]) signal(kForwardedSignals[i], SIG_DFL);
  }
}

std::string Plural(size_t n, const char* word) {
  return std::to_string(n) + " " + word + (n == 1 ? "" : "s");
}

void PrintSummary(const std::string& dir, int term_signal) {
  std::vector<DirectoryEntry> entries;
  std::string error;
  if (!ListDirectory(dir, &entries, &error)) {
    PrintError(kCommand, "cannot read " + dir + ": " + error);
    return;
  }
  size_t results = 0, objects = 0, instrumented = 0;
  std::set<std::string> kernels;
  for (const auto& entry : entries) {
    if (entry.result) {
      ++results;
      kernels.insert(entry.result->kernel);
    } else if (entry.name.rfind("object_", 0) == 0) {
      ++objects;
      if (entry.name.size() > 7 && entry.name.compare(entry.name.size() - 7, 7, "-inst.o") == 0) {
        ++instrumented;
      }
    }
  }
  if (results > 0) {
    PrintError(kCommand, Plural(results, "result file") + " of " +
                             Plural(kernels.size(), "kernel") + " in " + dir);
    return;
  }
  std::string cause;
  if (term_signal != 0) {
    cause = "the program was ended by signal " + std::to_string(term_signal) +
            " before it synchronised its launches";
  } else if (objects == 0) {
    cause = "the program registered no device binary (does it use the device runtime?)";
  } else if (instrumented == 0) {
    cause =
        "no device binary was instrumented (see the warnings above; check --tool and "
        "--rewriter)";
  } else {
    cause = "no stream or device synchronisation succeeded after the launches";
  }
  PrintError(kCommand, "no launch was recorded in " + dir + ": " + cause);
}

std::vector<char*> Pointers(std::vector<std::string>& strings) {
  std::vector<char*> pointers;
  for (auto& s : strings) pointers.push_back(s.data());
  pointers.push_back(nullptr);
  return pointers;
}

}  // namespace

int RecordMain(int argc, char** argv) {
  RecordOptions options;
  if (int status = ParseOptions(argc, argv, &options)) return status;
  if (options.help) {
    std::fputs(kUsage, stdout);
    return 0;
  }

  std::string tool =
      options.tool ? *options.tool : (GetEnv(env::kToolType) ? GetEnv(env::kToolType) : "");
  if (tool != env::kToolPoc && tool != env::kToolQdx) {
    PrintError(kCommand, tool.empty()
                             ? std::string("choose a tool chain: --tool poc or --tool qdx")
                             : "unknown tool chain '" + tool + "': --tool must be poc or qdx");
    return kExitUsage;
  }

  const char* env_rewriter = GetEnv(env::kBoltPath);
  std::string rewriter_name = options.rewriter ? *options.rewriter
                              : env_rewriter   ? env_rewriter
                                               : "llvm-bolt";
  std::string rewriter = rewriter_name.empty() ? "" : FindProgram(rewriter_name);
  if (rewriter.empty()) {
    std::string source = options.rewriter ? "--rewriter"
                         : env_rewriter   ? std::string(env::kBoltPath) + " (or --rewriter)"
                                          : "--rewriter";
    PrintError(kCommand, rewriter_name == "llvm-bolt" && !options.rewriter && !env_rewriter
                             ? "no llvm-bolt found on PATH; give the rewriter with --rewriter PATH"
                             : source + ": '" + rewriter_name + "' is not an executable program");
    return kExitFailure;
  }

  std::string library, error;
  if (!FindLibrary(&library, &error)) {
    PrintError(kCommand, error);
    return kExitFailure;
  }
  if (library.find_first_of(": \t\n") != std::string::npos) {
    PrintError(kCommand,
               "the collector library's path cannot be preloaded (it holds ':' or a "
               "blank): " +
                   library);
    return kExitFailure;
  }

  // Checked before the data directory is made, so a mistyped command leaves nothing.
  std::string program = FindProgram(options.program[0]);
  if (program.empty()) {
    const std::string& name = options.program[0];
    struct stat st;
    int reason = ENOENT;
    if (name.find('/') != std::string::npos) reason = stat(name.c_str(), &st) != 0 ? errno : EACCES;
    PrintError(kCommand, "cannot run '" + name + "': " + std::strerror(reason) +
                             (name.find('/') == std::string::npos ? " (searched PATH)" : ""));
    return reason == ENOENT ? 127 : 126;
  }

  std::string dir;
  if (options.output) {
    if (!ExpandOutputPattern(*options.output, ProcessPatternContext(), &dir, &error)) {
      PrintError(kCommand, "-o: " + error);
      return kExitUsage;
    }
    if (!MakeDirectory(dir, &error)) {
      PrintError(kCommand, error);
      return kExitFailure;
    }
  } else if (!MakeNumberedDirectory(&dir, &error)) {
    PrintError(kCommand, error);
    return kExitFailure;
  }

  std::vector<std::string> child_env;
  for (char** e = environ; *e != nullptr; ++e) child_env.push_back(*e);
  // The child may change its directory; the collector gets absolute paths.
  SetEnv(&child_env, env::kDataPath, fs::absolute(dir).lexically_normal().string());
  SetEnv(&child_env, env::kToolType, tool);
  SetEnv(&child_env, env::kBoltPath, rewriter);
  if (options.rewriter_flags) SetEnv(&child_env, env::kBoltFlags, *options.rewriter_flags);
  if (options.no_jump_replacement) SetEnv(&child_env, env::kDisableJumpiReplacement, "1");
  if (options.log_level) {
    SetEnv(&child_env, env::kLogLevel, *options.log_level);
  } else if (GetEnv(env::kLogLevel) == nullptr) {
    SetEnv(&child_env, env::kLogLevel, "1");
  }
  SetEnv(&child_env, "LD_PRELOAD", PrefixedPreload(library, GetEnv("LD_PRELOAD")));

  std::vector<std::string> args = options.program;
  std::vector<char*> arg_pointers = Pointers(args);
  std::vector<char*> env_pointers = Pointers(child_env);

  // The exec's errno comes back through a pipe that a successful exec closes.
  int exec_pipe[2];
  if (pipe2(exec_pipe, O_CLOEXEC) != 0) {
    PrintError(kCommand, std::string("pipe: ") + std::strerror(errno));
    return kExitFailure;
  }
  sigset_t forwarded, previous;
  sigemptyset(&forwarded);
  for (int signal_number : kForwardedSignals) sigaddset(&forwarded, signal_number);
  InstallForwarding();
  sigprocmask(SIG_BLOCK, &forwarded, &previous);  // no signal is lost before the pid is known
  pid_t pid = fork();
  if (pid < 0) {
    int fork_errno = errno;
    sigprocmask(SIG_SETMASK, &previous, nullptr);
    PrintError(kCommand, std::string("fork: ") + std::strerror(fork_errno));
    return kExitFailure;
  }
  if (pid == 0) {
    close(exec_pipe[0]);
    DefaultForwardedSignals();
    sigprocmask(SIG_SETMASK, &previous, nullptr);
    execve(program.c_str(), arg_pointers.data(), env_pointers.data());
    int exec_errno = errno;
    ssize_t ignored = write(exec_pipe[1], &exec_errno, sizeof(exec_errno));
    (void)ignored;
    _exit(127);
  }
  g_child_pid = pid;
  sigprocmask(SIG_SETMASK, &previous, nullptr);
  close(exec_pipe[1]);
  int exec_errno = 0;
  ssize_t n;
  while ((n = read(exec_pipe[0], &exec_errno, sizeof(exec_errno))) < 0 && errno == EINTR) {
  }
  close(exec_pipe[0]);

  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) {
      PrintError(kCommand, std::string("waitpid: ") + std::strerror(errno));
      return kExitFailure;
    }
  }
  g_child_pid = 0;
  if (n == static_cast<ssize_t>(sizeof(exec_errno))) {
    PrintError(kCommand, "cannot run '" + options.program[0] + "': " + std::strerror(exec_errno));
    return exec_errno == ENOENT ? 127 : 126;
  }

  int term_signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
  PrintSummary(dir, term_signal);
  if (term_signal != 0) return 128 + term_signal;
  return WIFEXITED(status) ? WEXITSTATUS(status) : kExitFailure;
}

}  // namespace cli
}  // namespace tuskel
