// Writes the manual page from its template: the line ".\" collector-environment" becomes
// one entry for each variable the collector reads, from the collector's own table, so the
// page lists every one of them with its default.
//   tuskel-man-page TEMPLATE OUTPUT
#include <cstdio>
#include <fstream>
#include <iostream>
#include <string>

#include "utils/collector_env.h"

namespace {

const char kMarker[] = ".\\\" collector-environment";

// Text as roff prints it: a backslash and a minus sign stay themselves, and no line of it
// reads as a request.
std::string Roff(const std::string& text) {
  std::string out = text.empty() || text[0] == '.' || text[0] == '\'' ? "\\&" : "";
  for (char c : text) {
    if (c == '\\') {
      out += "\\e";
    } else if (c == '-') {
      out += "\\-";
    } else {
      out += c;
    }
  }
  return out;
}

void WriteVariables(std::ostream& out) {
  for (const tuskel::env::Variable& variable : tuskel::env::kVariables) {
    out << ".TP\n.B " << Roff(variable.name) << "\n"
        << Roff(variable.meaning) << ". Default: " << Roff(variable.default_value) << ".\n";
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: tuskel-man-page TEMPLATE OUTPUT\n";
    return 2;
  }
  std::ifstream in(argv[1]);
  if (!in) {
    std::cerr << "tuskel-man-page: cannot read " << argv[1] << "\n";
    return 1;
  }
  const std::string part = std::string(argv[2]) + ".part";
  std::ofstream out(part);
  int markers = 0;
  for (std::string line; std::getline(in, line);) {
    if (line == kMarker) {
      WriteVariables(out);
      ++markers;
    } else {
      out << line << "\n";
    }
  }
  out.close();
  if (markers != 1 || !out) {
    std::cerr << "tuskel-man-page: "
              << (markers != 1 ? "expected one marker line in the template"
                               : "cannot write the page")
              << "\n";
    std::remove(part.c_str());
    return 1;
  }
  if (std::rename(part.c_str(), argv[2]) != 0) {
    std::cerr << "tuskel-man-page: cannot write " << argv[2] << "\n";
    return 1;
  }
  return 0;
}
