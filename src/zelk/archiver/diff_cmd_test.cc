// The output lines of diff: change texts joined and padded (never cut), JSON lines.
#include "zelk/archiver/diff_cmd.h"

#include <gtest/gtest.h>

namespace zelk {
namespace {

ItemDiff::Change change(std::string type, std::string text) {
  return {Value(Value::Map{{Value("type"), Value(std::move(type))}}), std::move(text)};
}

TEST(DiffLines, TextIsPaddedToNineteenCharactersAndNeverCut) {
  EXPECT_EQ(diff_text_line("a/b", {change("modified", "modified")}), "modified            a/b\n");
  EXPECT_EQ(diff_text_line("p", {change("x", std::string(19, 'x'))}), std::string(19, 'x') + " p\n");
  // A long text pushes the path to the right; several changes are joined by blanks.
  EXPECT_EQ(diff_text_line("p", {change("mode", "[-rw-r--r-- -> -rwxr-xr-x]"), change("changed link", "changed link")}),
            "[-rw-r--r-- -> -rwxr-xr-x] changed link p\n");
  // Widths count characters, not bytes.
  EXPECT_EQ(diff_text_line("p", {change("added", "\xc3\xa4")}), "\xc3\xa4" + std::string(18, ' ') + " p\n");
}

TEST(DiffLines, JsonLineHasPathThenChangesWithAsciiEscapes) {
  EXPECT_EQ(diff_json_line("d/\xc3\xa4", {change("modified", "modified"), change("changed link", "changed link")}),
            "{\"path\": \"d/\\u00e4\", \"changes\": [{\"type\": \"modified\"}, {\"type\": \"changed link\"}]}\n");
}

}  // namespace
}  // namespace zelk
