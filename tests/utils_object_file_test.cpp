// The object files' names: which of the collector's three files a name is, and the
// names the chains derive from an object file's path.
#include <gtest/gtest.h>

#include <optional>

#include "utils/object_file.h"

namespace tuskel {
namespace object_file {
namespace {

TEST(ObjectFile, ClassifiesTheCollectorsNamesAndNothingElse) {
  const struct {
    const char* name;
    std::optional<Kind> kind;
  } kCases[] = {
      {"object_1798048794656753442.o", Kind::kRegistered},
      {"object_7-lld.o", Kind::kLinked},
      {"object_7-inst.o", Kind::kInstrumented},
      {"object_.o", std::nullopt},
      {"object_7", std::nullopt},
      {"object_7x.o", std::nullopt},
      {"object_7-inst.o.tmp.42.0", std::nullopt},  // the writer's unfinished file
      {"object_7.o.tmp.42.1", std::nullopt},
      {"object_7-other.o", std::nullopt},
      {"xobject_7.o", std::nullopt},
      {"vector_add_0.bin", std::nullopt},
  };
  for (const auto& c : kCases) EXPECT_EQ(Classify(c.name), c.kind) << c.name;
}

TEST(ObjectFile, TheChainsNameTheirFilesAfterTheBase) {
  EXPECT_EQ(FileName(42), "object_42.o");
  EXPECT_EQ(BaseOf("/data/run.1/object_42.o"), "/data/run.1/object_42");
  EXPECT_EQ(LinkedPath("/data/run.1/object_42.o"), "/data/run.1/object_42-lld.o");
  EXPECT_EQ(InstrumentedPath("/data/run.1/object_42.o"), "/data/run.1/object_42-inst.o");
  EXPECT_EQ(Classify(FileName(42)), Kind::kRegistered);
  EXPECT_EQ(Classify("object_42-inst.o"), Kind::kInstrumented);
}

}  // namespace
}  // namespace object_file
}  // namespace tuskel
