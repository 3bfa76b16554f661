// Counts of the report: sums over many 64-bit counters need more than 64 bits.
#pragma once

#include <string>

namespace tuskel {
namespace cli {

using Count = unsigned __int128;

// The count in decimal, exact however many bits it needs.
std::string ToDecimal(Count value);

}  // namespace cli
}  // namespace tuskel
