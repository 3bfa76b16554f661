// The least work of instrumenting a registered binary, for the floor programs of the
// benchmarks: the same object file written, the very command lines that the collector ran
// run again (each through the shell, as the collector runs them), and the instrumented
// object read back.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

namespace tuskel {
namespace bench {

// `commands`: a file with one command line a line, taken from the collector's INFO lines
// of a registration of the same binary into the same directory.
struct RegistrationCommands {
  std::string object;        // the object file the commands read
  std::string commands;      // the file of command lines
  std::string instrumented;  // the object file the last command leaves
};

struct ObjectBytes {
  std::unique_ptr<char[]> data;
  size_t size = 0;
};

// Writes `image` to the object file, runs each command line through "/bin/sh -c" with the
// process's environment, whatever its exit status, and answers the instrumented object's
// bytes; none when a file cannot be written or read or a shell cannot be started.
ObjectBytes InstrumentByHand(const std::vector<char>& image,
                             const RegistrationCommands& registration);

}  // namespace bench
}  // namespace tuskel
