/*
 * Starts child processes with their standard streams on pipes, and builds the paths and
 * environments those children are given. The path helpers consult one process-wide directory at
 * each call, the preload values and environments are assembled from those paths, and Run merges
 * such changes into a copy of this process's environment before it forks. ScopedEnv alters the
 * environment of this process itself, so a Run inside its scope passes those values on too. The
 * remaining helpers read files, directories and log text back for comparison.
 */
#include "tests/support/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace tuskel {
namespace test {
namespace {

// Merges through a map, so a changed name replaces the inherited one instead of standing beside
// it. With A=1 and B=2 inherited, the changes A=5 and B=nullopt leave only A=5.
std::vector<std::string> BuildEnvironment(const EnvChanges& changes) {
  std::map<std::string, std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry(*e);
    // The first '=' ends the name, since a value may hold more of them: X=a=b is X with the value
    // a=b.
    auto eq = entry.find('=');
    if (eq == std::string::npos) continue;
    env[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  for (const auto& [name, value] : changes) {
    if (value) {
      env[name] = *value;
    } else {
      env.erase(name);
    }
  }
  std::vector<std::string> out;
  for (const auto& [name, value] : env) out.push_back(name + "=" + value);
  return out;
}

void Apply(const std::string& name, const std::optional<std::string>& value) {
  if (value) {
    setenv(name.c_str(), value->c_str(), 1);
  } else {
    unsetenv(name.c_str());
  }
}

// write may accept only part of the data, so the loop continues from what was taken. An error
// other than EINTR ends it quietly, because a child may exit without reading its input.
void WriteAll(int fd, const std::string& data) {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

}  // namespace

RunResult Run(const std::vector<std::string>& argv, const RunOptions& options) {
  if (argv.empty()) throw std::invalid_argument("Run: empty argv");
  int out_pipe[2], err_pipe[2], in_pipe[2];
  // Close-on-exec keeps these descriptors out of the started program; the copies that dup2 puts on
  // 0, 1 and 2 do not carry the flag.
  if (pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0 ||
      pipe2(in_pipe, O_CLOEXEC) != 0) {
    throw std::runtime_error(std::string("pipe: ") + strerror(errno));
  }
  std::vector<std::string> env = BuildEnvironment(options.env);
  // The pointers borrow from the strings in env and args, which must stay unchanged until the
  // exec. The closing null marks the end of each array for execvp.
  std::vector<char*> env_ptrs;
  for (auto& e : env) env_ptrs.push_back(e.data());
  env_ptrs.push_back(nullptr);
  std::vector<std::string> args = argv;
  std::vector<char*> arg_ptrs;
  for (auto& a : args) arg_ptrs.push_back(a.data());
  arg_ptrs.push_back(nullptr);

  pid_t pid = fork();
  if (pid < 0) throw std::runtime_error(std::string("fork: ") + strerror(errno));
  if (pid == 0) {
    dup2(in_pipe[0], 0);
    dup2(out_pipe[1], 1);
    dup2(err_pipe[1], 2);
    // Exit code 126 means that the directory could not be entered, 127 below that the program
    // could not be started. _exit skips the exit handlers and stdio buffers inherited from the
    // test process.
    if (!options.cwd.empty() && chdir(options.cwd.c_str()) != 0) _exit(126);
    // Set before execvp, which searches the PATH of the current environment: a bare program name
    // is looked up on the child's PATH.
    environ = env_ptrs.data();
    execvp(arg_ptrs[0], arg_ptrs.data());
    dprintf(2, "exec %s: %s\n", arg_ptrs[0], strerror(errno));
    _exit(127);
  }
  // If this process kept the write ends of the outputs open, read would never report end of file
  // and the loop below would not finish.
  close(in_pipe[0]);
  close(out_pipe[1]);
  close(err_pipe[1]);
  // Lets a write to a child that has closed its stdin fail with EPIPE instead of ending the test
  // process.
  signal(SIGPIPE, SIG_IGN);
  WriteAll(in_pipe[1], options.input);
  close(in_pipe[1]);

  RunResult result;
  pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  std::string* sinks[2] = {&result.out, &result.err};
  int open_fds = 2;
  char buffer[65536];
  // Drains both outputs together: reading one to its end first could leave the child blocked on
  // the other's full pipe.
  while (open_fds > 0) {
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      // poll ignores a negative descriptor, so a finished stream drops out. Any event leads to a
      // read, since a hang-up can arrive without POLLIN.
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      ssize_t n = read(fds[i].fd, buffer, sizeof(buffer));
      if (n > 0) {
        sinks[i]->append(buffer, static_cast<size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        close(fds[i].fd);
        fds[i].fd = -1;
        --open_fds;
      }
    }
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A child ended by signal 11 gets term_signal 11 and keeps exit_code -1.
  if (WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) result.term_signal = WTERMSIG(status);
  return result;
}

std::string Describe(const RunResult& r) {
  return "exit " + std::to_string(r.exit_code) + " signal " + std::to_string(r.term_signal) +
         "\nstdout:\n" + r.out + "stderr:\n" + r.err;
}

// Sorted because directory iteration has no defined order.
std::vector<std::string> Entries(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// Grows an empty probe file to 1 MiB and looks for zero allocated blocks. O_EXCL keeps an existing
// file of that name untouched; a probe that cannot be created counts as no support.
bool HolesSupported(const std::string& dir) {
  const std::string probe = dir + "/.hole-probe";
  const int fd = open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  struct stat info {};
  const bool holes = ftruncate(fd, 1 << 20) == 0 && fstat(fd, &info) == 0 && info.st_blocks == 0;
  close(fd);
  unlink(probe.c_str());
  return holes;
}

namespace {
// Paths already handed out do not follow a later change of this value.
std::string artifact_dir;
}  // namespace

std::string BuildDir() { return TUSKEL_TEST_BUILD_DIR; }
std::string ArtifactDir() { return artifact_dir.empty() ? BuildDir() : artifact_dir; }
void SetArtifactDir(const std::string& dir) { artifact_dir = dir; }
std::string CollectorLibrary() { return ArtifactDir() + "/lib/libtuskel_hwcollector.so"; }
std::string SimRuntimeLibrary() { return ArtifactDir() + "/lib/libtuskel_simrt.so"; }
std::string StandInDir() { return ArtifactDir() + "/libexec/tuskel/standins"; }
std::string BinPath(const std::string& name) { return ArtifactDir() + "/bin/" + name; }
std::string DemoKernels() { return ArtifactDir() + "/lib/tuskel/demo_kernels.o"; }

std::string SanitizerRuntime() { return TUSKEL_TEST_SANITIZER_RUNTIME; }
std::string LeakCheckRuntime() { return TUSKEL_TEST_LEAK_RUNTIME; }

EnvChanges With(EnvChanges env, const EnvChanges& more) {
  for (const auto& [name, value] : more) env[name] = value;
  return env;
}

std::string PreloadValue() {
  const std::string runtime = SanitizerRuntime();
  return runtime.empty() ? CollectorLibrary() : runtime + ":" + CollectorLibrary();
}

std::string LeakCheckedPreloadValue() {
  const std::string checker = LeakCheckRuntime();
  return checker.empty() ? PreloadValue() : checker + ":" + PreloadValue();
}

EnvChanges PlainEnv() {
  // Removals must be listed by name, because Run starts from the full environment of this process.
  EnvChanges env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry(*e);
    if (entry.rfind("TUSKEL_", 0) == 0) env[entry.substr(0, entry.find('='))] = std::nullopt;
  }
  env["LD_PRELOAD"] = std::nullopt;
  const char* path = getenv("PATH");
  env["PATH"] = StandInDir() + ":" + (path != nullptr ? path : "/usr/bin:/bin");
  return env;
}

EnvChanges CollectorEnv() {
  EnvChanges env = PlainEnv();
  env["LD_PRELOAD"] = PreloadValue();
  return env;
}

ScopedEnv::ScopedEnv(const EnvChanges& changes) {
  for (const auto& [name, value] : changes) {
    const char* old = getenv(name.c_str());
    // Saved before the change; nullopt records that the variable was unset, so the destructor
    // removes it again.
    saved_.emplace(name, old != nullptr ? std::optional<std::string>(old) : std::nullopt);
    Apply(name, value);
  }
}

ScopedEnv::~ScopedEnv() {
  for (const auto& [name, value] : saved_) Apply(name, value);
}

TempDir::TempDir() {
  // mkdtemp replaces the six X's in place, so pattern then holds the real path.
  std::string pattern = (std::filesystem::temp_directory_path() / "tuskel-test-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) {
    throw std::runtime_error(std::string("mkdtemp: ") + strerror(errno));
  }
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

std::string ReadFileText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// A final newline adds no empty line, while blank lines inside the text are kept.
std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) lines.push_back(line);
  return lines;
}

// The level stays in front of the message: "[12:00:00.123][COLLECTOR_INFO][a.cpp:12] ready"
// becomes "INFO ready".
std::vector<std::string> LogMessages(const std::string& err) {
  static const std::regex frame(
      R"(^\[\d\d:\d\d:\d\d\.\d\d\d\]\[COLLECTOR_(WARNING|INFO|DEBUG)\]\[[^:\]]+:\d+\] )");
  std::vector<std::string> out;
  for (const auto& line : SplitLines(err)) {
    std::smatch m;
    if (std::regex_search(line, m, frame)) {
      out.push_back(m[1].str() + " " + line.substr(static_cast<size_t>(m.length(0))));
    } else {
      out.push_back(line);
    }
  }
  return out;
}

}  // namespace test
}  // namespace tuskel
