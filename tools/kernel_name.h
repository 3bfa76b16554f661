// The kernel name under which the collector records a kernel symbol's launches.
#pragma once

#include <string>

namespace tuskel {
namespace cli {

// The symbol's name cut at the start of its last "_mix_ai".
std::string RecordedKernelName(const std::string& symbol);

}  // namespace cli
}  // namespace tuskel
