// The names by which the simulated runtime is controlled from outside: its environment
// variables and the trailer that marks a binary as the stand-in rewriter's output. Tests
// include this header too, so that each name is written once.
#pragma once

namespace tuskel {
namespace sim {

// File written at exit with the runtime's accounting.
constexpr char kSimReport[] = "TUSKEL_SIM_REPORT";
// File to which one line per call is appended.
constexpr char kSimTrace[] = "TUSKEL_SIM_TRACE";
// Failures to inject: comma-separated function:call:code entries.
constexpr char kSimFail[] = "TUSKEL_SIM_FAIL";
// "1": a registration takes the lowest freed handle value again.
constexpr char kSimReuseHandles[] = "TUSKEL_SIM_REUSE_HANDLES";
// "1": device blocks are pooled and cleared cheaply, for benchmarks.
constexpr char kSimCheapDevice[] = "TUSKEL_SIM_CHEAP_DEVICE";

// The stand-in rewriter appends this to what it writes; the runtime's kernels of such a
// binary count their basic blocks.
constexpr char kInstrumentedTrailer[] = "\nTUSKEL-STANDIN-INSTRUMENTED\n";

}  // namespace sim
}  // namespace tuskel
