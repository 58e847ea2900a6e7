// Kernel command labels: map semantics in one sorted block.
#include "zarn/schedule/command_metadata.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace zarn {
namespace {

std::vector<std::string> names(const CommandMetadata& m) {
  std::vector<std::string> out;
  for (const auto& [name, value] : m) out.push_back(name);
  return out;
}

TEST(CommandMetadata, KeepsNameOrderAndTheFirstOfRepeatedNamesAsAMapDoes) {
  const CommandMetadata m{{"rows", "2"}, {"label", "a"}, {"rows", "9"}, {"batch", "0"}};
  const std::map<std::string, std::string> map{{"rows", "2"}, {"label", "a"}, {"rows", "9"}, {"batch", "0"}};
  EXPECT_EQ(m, map);
  EXPECT_EQ(names(m), (std::vector<std::string>{"batch", "label", "rows"}));
  EXPECT_EQ(m.at("rows"), "2");
  EXPECT_FALSE(m.contains("row"));
  EXPECT_THROW((void)m.at("missing"), std::out_of_range);

  CommandMetadata edited = m;
  edited["layer"] = "3";       // inserted in its place
  edited["label"] += " more";  // an existing value changes in place
  EXPECT_EQ(names(edited), (std::vector<std::string>{"batch", "label", "layer", "rows"}));
  EXPECT_EQ(edited.at("label"), "a more");
  EXPECT_EQ(m.at("label"), "a");  // the copy is independent
  EXPECT_NE(edited, m);
  EXPECT_EQ(CommandMetadata(map), m);
}

}  // namespace
}  // namespace zarn
