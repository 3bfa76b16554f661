// The collector's table of its variables is what the documentation shows: the README's
// table of the configuration and the manual page list each variable with its default.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "tests/support/process.h"
#include "utils/collector_env.h"

namespace tuskel {
namespace test {
namespace {

using NameAndDefault = std::pair<std::string, std::string>;

std::vector<NameAndDefault> Table() {
  std::vector<NameAndDefault> rows;
  for (const env::Variable& variable : env::kVariables) {
    rows.emplace_back(variable.name, variable.default_value);
  }
  return rows;
}

std::string WithoutBackticks(std::string text) {
  for (size_t at; (at = text.find('`')) != std::string::npos;) text.erase(at, 1);
  return text;
}

TEST(CollectorVariables, TheReadmeAndTheManualPageListEachWithItsDefault) {
  // README rows: | `NAME` | DEFAULT | meaning |
  std::vector<NameAndDefault> readme;
  for (const std::string& line : SplitLines(ReadFileText(TUSKEL_README))) {
    if (line.rfind("| `TUSKEL_", 0) != 0) continue;
    const size_t second = line.find('|', 1);
    const size_t third = line.find('|', second + 1);
    ASSERT_NE(third, std::string::npos) << line;
    auto cell = [&](size_t from, size_t to) {
      std::string text = WithoutBackticks(line.substr(from + 1, to - from - 1));
      return text.substr(1, text.size() - 2);  // the blanks around it
    };
    readme.emplace_back(cell(0, second), cell(second, third));
  }
  EXPECT_EQ(readme, Table());

  const std::string page = ReadFileText(BuildDir() + "/share/man/man1/tuskel.1");
  ASSERT_NE(page.find(".SH ENVIRONMENT\n"), std::string::npos);
  for (const auto& [name, default_value] : Table()) {
    const size_t entry = page.find(".TP\n.B " + name + "\n");
    ASSERT_NE(entry, std::string::npos) << name;
    const size_t end = page.find('\n', page.find('\n', entry + 4) + 1);
    EXPECT_NE(page.substr(entry, end - entry).find(". Default: " + default_value + "."),
              std::string::npos)
        << page.substr(entry, end - entry);
  }
}

}  // namespace
}  // namespace test
}  // namespace tuskel
