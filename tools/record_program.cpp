/*
 * Resolves, before a recording starts, the paths a run depends on: the program, the rewriter, the
 * linker one tool chain needs, and the library to preload. Program lookups go through FindProgram,
 * whose empty result the callers turn into a printed error and a non-zero status. The library
 * comes from TUSKEL_LIBRARY or from places relative to the running executable. PrefixedPreload
 * then merges that path into an existing preload list, so it expects one that FindCollectorLibrary
 * has accepted.
 */
#include "tools/record_program.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <system_error>
#include <vector>

#include "tools/cli.h"
#include "tools/record_child.h"
#include "tools/record_options.h"
#include "utils/collector_env.h"

#ifndef TUSKEL_BIN_TO_LIB
// A relative value is taken from the directory of the executable, an absolute one as it stands;
// the build may define its own.
#define TUSKEL_BIN_TO_LIB "../lib"
#endif

namespace tuskel {
namespace cli {
namespace {

namespace fs = std::filesystem;

const char kLibraryName[] = "libtuskel_hwcollector.so";
const char kDefaultRewriter[] = "llvm-bolt";

// The regular-file test matters because directories usually carry the execute bit too, and access
// alone would accept them.
bool IsExecutableFile(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(path.c_str(), X_OK) == 0;
}

bool FindLibrary(std::string* library, std::string* error) {
  // A set variable is final: when it names no regular file the search fails instead of falling
  // back to the installed library.
  if (const char* configured = std::getenv("TUSKEL_LIBRARY")) {
    std::error_code ec;
    if (!fs::is_regular_file(configured, ec)) {
      *error = std::string("TUSKEL_LIBRARY names no file: ") + configured;
      return false;
    }
    *library = fs::absolute(configured).lexically_normal().string();
    return true;
  }
  std::error_code ec;
  // The link gives the real location of the running binary, whatever argv[0] or the working
  // directory is.
  fs::path self = fs::read_symlink("/proc/self/exe", ec);
  if (ec) {
    *error = "cannot find the tuskel executable: " + ec.message() + " (set TUSKEL_LIBRARY)";
    return false;
  }
  std::vector<fs::path> candidates;
  fs::path bin_to_lib = TUSKEL_BIN_TO_LIB;
  // With the default, /opt/t/bin/tuskel looks for /opt/t/bin/../lib/libtuskel_hwcollector.so,
  // which is returned as /opt/t/lib/libtuskel_hwcollector.so.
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

// Compares only the start of the file name, so a versioned /usr/lib/libasan.so.8 matches as well
// as a bare libasan.so.
bool IsSanitizerRuntime(const std::string& entry) {
  std::string base = fs::path(entry).filename().string();
  for (const char* prefix : {"libasan.so", "libtsan.so", "libubsan.so", "libclang_rt."}) {
    if (base.rfind(prefix, 0) == 0) return true;
  }
  return false;
}

}  // namespace

std::string FindProgram(const std::string& name) {
  if (name.find('/') != std::string::npos) {
    return IsExecutableFile(name) ? fs::absolute(name).lexically_normal().string() : "";
  }
  const char* path = std::getenv("PATH");
  // An unset PATH gets a fixed list; a PATH that is set but empty is one empty entry, meaning the
  // current directory.
  std::string dirs = path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin";
  size_t start = 0;
  while (true) {
    size_t end = dirs.find(':', start);
    std::string dir =
        dirs.substr(start, end == std::string::npos ? std::string::npos : end - start);
    // An empty PATH entry stands for the current directory: with "/a::/b" the name x is tried as
    // /a/x, ./x and /b/x.
    std::string candidate = (dir.empty() ? std::string(".") : dir) + "/" + name;
    if (IsExecutableFile(candidate)) return fs::absolute(candidate).lexically_normal().string();
    // The test comes after the lookup so that the last entry, which no colon follows, is still
    // tried.
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return "";
}

int FindRecordedProgram(const std::string& name, std::string* program) {
  *program = FindProgram(name);
  if (!program->empty()) return 0;
  const bool is_path = name.find('/') != std::string::npos;
  struct stat st;
  int reason = ENOENT;
  // FindProgram tells only that it failed, so the path is examined again: a failing stat gives its
  // own errno, while a file that exists but is no executable regular file counts as EACCES. A name
  // searched in PATH keeps ENOENT.
  if (is_path) reason = stat(name.c_str(), &st) != 0 ? errno : EACCES;
  return CannotRun(name, reason, is_path ? "" : " (searched PATH)");
}

int FindRewriter(const std::optional<std::string>& option, std::string* rewriter) {
  const char* env_rewriter = std::getenv(env::kBoltPath);
  // An option or variable that is present wins even when empty; the empty name then ends in the
  // error below, not in the default.
  std::string name = option ? *option : env_rewriter ? env_rewriter : kDefaultRewriter;
  *rewriter = name.empty() ? "" : FindProgram(name);
  if (!rewriter->empty()) return 0;
  std::string source = option         ? "--rewriter"
                       : env_rewriter ? std::string(env::kBoltPath) + " (or --rewriter)"
                                      : "--rewriter";
  PrintError(kRecordCommand,
             name == kDefaultRewriter && !option && !env_rewriter
                 ? "no llvm-bolt found on PATH; give the rewriter with --rewriter PATH"
                 : source + ": '" + name + "' is not an executable program");
  return kExitFailure;
}

int CheckToolChainPrograms(const std::string& tool) {
  // Tool chains other than kToolQdx pass without a lookup.
  if (tool != env::kToolQdx || !FindProgram(env::kQdxLinker).empty()) return 0;
  PrintError(kRecordCommand, std::string("no ") + env::kQdxLinker +
                                 " found on PATH; the qdx tool chain links with it (put it on "
                                 "PATH, or use --tool poc)");
  return kExitFailure;
}

int FindCollectorLibrary(std::string* library) {
  std::string error;
  if (!FindLibrary(library, &error)) {
    PrintError(kRecordCommand, error);
    return kExitFailure;
  }
  // The dynamic loader splits LD_PRELOAD at colons and spaces and knows no escape, so such a path
  // would fall apart into several entries.
  if (library->find_first_of(": \t\n") != std::string::npos) {
    PrintError(kRecordCommand,
               "the collector library's path cannot be preloaded (it holds ':' or a "
               "blank): " +
                   *library);
    return kExitFailure;
  }
  return 0;
}

// With library /l/c.so, the value "/u/libasan.so.8:/x.so /l/c.so" becomes
// "/u/libasan.so.8:/l/c.so:/x.so". A null or empty value gives the library alone.
std::string PrefixedPreload(const std::string& library, const char* existing) {
  std::vector<std::string> entries;
  std::string text = existing != nullptr ? existing : "";
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find_first_of(": ", start);
    if (end == std::string::npos) end = text.size();
    std::string entry = text.substr(start, end - start);
    // Dropping an earlier copy of the library keeps it from being listed twice when the variable
    // already holds it.
    if (!entry.empty() && entry != library) entries.push_back(entry);
    start = end + 1;
  }
  // Only the unbroken run of sanitizer runtimes at the front is passed over; one further back
  // stays behind the library.
  size_t head = 0;
  while (head < entries.size() && IsSanitizerRuntime(entries[head])) ++head;
  entries.insert(entries.begin() + static_cast<long>(head), library);
  std::string joined;
  for (const auto& entry : entries) joined += (joined.empty() ? "" : ":") + entry;
  return joined;
}

}  // namespace cli
}  // namespace tuskel
