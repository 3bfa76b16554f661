// The instrumentation's object files, as the collector names them in the data directory
// and the tools read them back: per registered device binary "object_N.o" (the bytes the
// application registered; N a decimal number the writer chooses), and beside it, named
// after its base "object_N", the linked object "object_N-lld.o" and the rewriter's output
// "object_N-inst.o".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tuskel {
namespace object_file {

constexpr char kPrefix[] = "object_";
constexpr char kSuffix[] = ".o";
constexpr char kLinkedSuffix[] = "-lld.o";
constexpr char kInstrumentedSuffix[] = "-inst.o";

// "object_" + number in decimal + ".o".
std::string FileName(uint64_t number);

// The object file's path without its ".o": the base that the linked and the instrumented
// object are named after. A path without ".o" is its own base.
std::string BaseOf(std::string_view object_path);

// The base followed by "-lld.o" and by "-inst.o".
std::string LinkedPath(std::string_view object_path);
std::string InstrumentedPath(std::string_view object_path);

enum class Kind {
  kRegistered,    // object_N.o
  kLinked,        // object_N-lld.o
  kInstrumented,  // object_N-inst.o
};

// What a file name in the data directory is, or nullopt when it is none of the three.
std::optional<Kind> Classify(std::string_view file_name);

}  // namespace object_file
}  // namespace tuskel
