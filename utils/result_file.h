// Result files, as the collector writes them and the tools read them back: one file per
// recorded launch, named after the launch's entry name (kernel name, "_", launch
// number), holding the launch's whole counter buffer.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tuskel {

// Bytes of the device counter buffer that every recorded launch gets, and so of every
// result file, which holds one whole buffer: 16 MiB.
constexpr uint32_t kCounterBufferSize = 16777216;

namespace result_file {

constexpr char kSuffix[] = ".bin";

// The part of a kernel symbol's name from its last "_mix_ai" on is not part of the name
// under which its launches are recorded.
constexpr char kMixAiMarker[] = "_mix_ai";

// The kernel name under which a symbol's launches are recorded: the symbol cut at the
// start of its last "_mix_ai" ("fa_3_mix_ai_part" gives "fa_3"). A view into symbol.
std::string_view RecordedKernelName(std::string_view symbol);

// The entry name of a recorded launch: kernel name, "_", launch number in decimal.
std::string EntryName(std::string_view kernel_name, uint32_t launch_number);

// The entry name as a file name stem: every "/" becomes "_", so that result files lie
// directly in the data directory.
std::string FileStem(std::string_view entry_name);

// The result file's name: the stem followed by ".bin".
std::string FileName(std::string_view entry_name);

struct Name {
  std::string kernel;
  uint32_t launch = 0;
};

// The summed result file of a kernel, written in the summed mode: the counters of all the
// kernel's launches in one process added up, named "<kernel>.sum.bin" ("/" made "_" as in
// FileStem). A per-launch file name always ends in a digit before ".bin", so the two never
// collide.
constexpr char kSummedSuffix[] = ".sum.bin";
std::string SummedFileName(std::string_view kernel_name);
// The kernel of a summed result file's name, or nullopt for any other name.
std::optional<std::string> ParseSummed(std::string_view file_name);

// The kernel and launch number of a result file's name, or nullopt for any other name.
// The number has the collector's form: decimal, no sign, no leading zero, 32 bits.
std::optional<Name> Parse(std::string_view file_name);

}  // namespace result_file
}  // namespace tuskel
