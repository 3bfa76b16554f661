// Whether a file holds nothing but zero bytes, found cheaply: the holes of a sparse file
// are not read, and the reading stops at the first byte that is not zero.
#pragma once

#include <string>

namespace tuskel {
namespace cli {

enum class ZeroContent { kAllZero, kNotAllZero, kUnreadable };

ZeroContent CheckZeroContent(const std::string& path);

}  // namespace cli
}  // namespace tuskel
