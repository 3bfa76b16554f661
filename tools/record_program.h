// What `tuskel record` starts and preloads: the program, the rewriter, the collector
// library and the LD_PRELOAD value that puts the library first.
#pragma once

#include <optional>
#include <string>

namespace tuskel {
namespace cli {

// A program name as execvp would find it: a name with a "/" as it stands (made
// absolute), any other one through PATH. Empty when there is none.
std::string FindProgram(const std::string& name);

// PROGRAM's full path. Returns 0, or 127 / 126 after printing why it cannot be run.
int FindRecordedProgram(const std::string& name, std::string* program);

// The rewriter's full path: --rewriter, else TUSKEL_BOLT_PATH, else llvm-bolt on PATH.
// Returns 0, or kExitFailure after printing the error.
int FindRewriter(const std::optional<std::string>& option, std::string* rewriter);

// The outside programs the tool chain runs besides the rewriter: for qdx, the linker on
// PATH. Returns 0, or kExitFailure after printing the error.
int CheckToolChainPrograms(const std::string& tool);

// The collector library: TUSKEL_LIBRARY, or beside the installation of this executable.
// Returns 0, or kExitFailure after printing the error (also for a path that LD_PRELOAD
// cannot carry).
int FindCollectorLibrary(std::string* library);

// The collector first, keeping what the user preloads; a sanitizer runtime at the head
// stays there, since it must be the first library of every process.
std::string PrefixedPreload(const std::string& library, const char* existing);

}  // namespace cli
}  // namespace tuskel
