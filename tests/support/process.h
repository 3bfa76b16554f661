// Starting real processes for end-to-end tests: the built collector in LD_PRELOAD over
// the simulated runtime, with captured output and exit status.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tuskel {
namespace test {

struct RunResult {
  int exit_code = -1;   // exit status when the process exited normally
  int term_signal = 0;  // signal that ended it, or 0
  std::string out;
  std::string err;
  bool Exited(int code) const { return term_signal == 0 && exit_code == code; }
};

// Environment changes for a child: a value sets the variable, nullopt removes it.
using EnvChanges = std::map<std::string, std::optional<std::string>>;

// env with the changes of more applied on top (more wins).
EnvChanges With(EnvChanges env, const EnvChanges& more);

struct RunOptions {
  EnvChanges env;
  std::string cwd;
  std::string input;  // written to the child's stdin, which is then closed
};

RunResult Run(const std::vector<std::string>& argv, const RunOptions& options = {});
// The status and both outputs, for a failure message.
std::string Describe(const RunResult& result);

// Artifacts of the build tree, in its install-like layout. BuildDir() is the tree itself;
// the artifacts below come from ArtifactDir(), which is the same tree unless a copy of
// the same layout stands in for it (OtherUser makes one).
std::string BuildDir();
std::string ArtifactDir();
void SetArtifactDir(const std::string& dir);   // "" for the build tree again
std::string CollectorLibrary();                // lib/libtuskel_hwcollector.so
std::string SimRuntimeLibrary();               // lib/libtuskel_simrt.so
std::string StandInDir();                      // libexec/tuskel/standins (llvm-bolt, ld.lld)
std::string BinPath(const std::string& name);  // bin/<name>
std::string DemoKernels();                     // lib/tuskel/demo_kernels.o

// The sanitizer runtime a sanitizer build must preload ahead of everything, or "".
std::string SanitizerRuntime();
// A leak checker to preload ahead of the collector, so that a child exits with an error
// when memory is lost: the stand-alone leak sanitizer in a build without sanitizer, or ""
// where it cannot be had (a thread sanitizer build, a compiler without it). An address
// sanitizer build checks leaks in every child already (its runtime is preloaded).
std::string LeakCheckRuntime();
// LD_PRELOAD value that puts the collector first (after the sanitizer runtime of a
// sanitizer build, which must come first in every process).
std::string PreloadValue();
// The same behind a leak checker where the build has one: the checker's runtime first,
// then PreloadValue(), so that a child that loses memory exits with the checker's status.
// In an address sanitizer build this is PreloadValue() (its runtime checks leaks).
std::string LeakCheckedPreloadValue();
// Environment for a child with the collector preloaded: LD_PRELOAD, PATH with the
// stand-ins first, and every TUSKEL_ variable of the test process removed, so each
// test states its own configuration.
EnvChanges CollectorEnv();
// The same without the collector, for baselines.
EnvChanges PlainEnv();

// A fresh directory under the system's temporary directory, removed with the object.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Sets and removes variables of this process for one scope and puts the old values back
// afterwards: for the environment that in-process code hands to the programs it starts
// (PATH, the stand-ins' controls) and for tests of the environment reading itself.
class ScopedEnv {
 public:
  explicit ScopedEnv(const EnvChanges& changes);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  EnvChanges saved_;
};

std::string ReadFileText(const std::string& path);
// The names in dir, sorted; a directory that cannot be read fails the calling test.
std::vector<std::string> Entries(const std::string& dir);
// Whether files in dir can have holes: a file grown by ftruncate alone holds no block.
bool HolesSupported(const std::string& dir);
std::vector<std::string> SplitLines(const std::string& text);
// Log lines with their "[time][COLLECTOR_LEVEL][file:line] " frame cut away, for
// comparing messages; lines outside the frame are kept whole.
std::vector<std::string> LogMessages(const std::string& err);

}  // namespace test
}  // namespace tuskel
