/*
 * Writes a 128-bit count in decimal by taking digits lowest first and reversing them: 120 gathers
 * "021".
 */
#include "tools/count.h"

namespace tuskel {
namespace cli {

std::string ToDecimal(Count value) {
  if (value == 0) return "0";
  std::string digits;
  while (value != 0) {
    digits += static_cast<char>('0' + static_cast<int>(value % 10));
    value /= 10;
  }
  return std::string(digits.rbegin(), digits.rend());
}

}  // namespace cli
}  // namespace tuskel
