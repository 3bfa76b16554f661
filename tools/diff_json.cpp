// The comparison as one JSON document; counts are exact integers, the ratio a number or
// null when A's total is zero.
#include <cstdio>

#include "tools/diff.h"
#include "tools/text_escape.h"

namespace tuskel {
namespace cli {
namespace {

std::string RatioJson(Count a, Count b) {
  std::optional<double> ratio = Ratio(a, b);
  if (!ratio) return "null";
  // Six significant digits: 7 over 3 gives 2.33333. A is non-zero here and 128-bit counts fit a
  // double's range, so no infinity or NaN, which JSON cannot express, can come out.
  char text[32];
  std::snprintf(text, sizeof(text), "%.6g", *ratio);
  return text;
}

}  // namespace

// Both reports need at least one directory. Word size and filter are taken from A alone, which
// holds because DiffMain builds both sides with the same settings.
void WriteDiffJson(const RunDiff& diff, std::ostream& out) {
  out << "{\n  \"a\": " << JsonString(diff.a->directories[0])
      << ",\n  \"b\": " << JsonString(diff.b->directories[0])
      << ",\n  \"word_size\": " << diff.a->word_size << ",\n  \"kernel_filter\": "
      << (diff.a->kernel_filter.empty() ? "null" : JsonString(diff.a->kernel_filter))
      << ",\n  \"kernels\": [";
  for (size_t i = 0; i < diff.kernels.size(); ++i) {
    const KernelDiff& k = diff.kernels[i];
    out << (i ? "," : "") << "\n    {\"name\": " << JsonString(k.name) << ", \"in\": \"" << k.Side()
        << "\", \"launches_a\": " << k.LaunchesA() << ", \"launches_b\": " << k.LaunchesB()
        << ", \"total_a\": " << ToDecimal(k.TotalA()) << ", \"total_b\": " << ToDecimal(k.TotalB())
        << ", \"ratio\": " << RatioJson(k.TotalA(), k.TotalB()) << ",\n     \"changed\": [";
    for (size_t c = 0; c < k.changed.size(); ++c) {
      const CounterChange& change = k.changed[c];
      std::string signed_change = SignedChange(change.a, change.b);
      // JSON numbers may not start with a plus: "+5" becomes 5, while "-3" stays. Zero does not
      // occur, as LargestChanges leaves out equal sums.
      if (signed_change[0] == '+') signed_change.erase(0, 1);
      out << (c ? ", " : "") << "{\"index\": " << change.index << ", \"a\": " << ToDecimal(change.a)
          << ", \"b\": " << ToDecimal(change.b) << ", \"change\": " << signed_change << "}";
    }
    out << "]}";
  }
  out << "\n  ]\n}\n";
}

}  // namespace cli
}  // namespace tuskel
