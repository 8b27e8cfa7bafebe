/*
 * Compares whole output strings, so spacing and the exact place of each escape sequence count as
 * much as the words. One table drives both output forms: every source is rendered without a hook
 * and again with ansi_escapes, against the same reference table. The other tests pin the
 * ValueError messages and the lazy epilog, whose rendering must wait for the first call of str().
 */
#include "zelk/helpers/nanorst.h"

#include <gtest/gtest.h>

#include "zelk/helpers/argerrors.h"

namespace zelk {
namespace {

struct Case {
  std::string src;
  std::string plain;
  std::string ansi;
};

TEST(NanoRst, RendersPlainAndTerminal) {
  const std::vector<Case> cases = {
      {"use ``--list`` now", "use --list now", "use \x1b[4m--list\x1b[0m now"},
      {"a \\*star and **bold**", "a *star and bold", "a *star and \x1b[1mbold\x1b[0m"},
      {"*em* and `interp`", "em and interp", "\x1b[4mem\x1b[0m and \x1b[4minterp\x1b[0m"},
      {"Examples::\n\n    zelk create *x*\n    more\n\nAfter *it*.",
       "Examples:\n\n    zelk create *x*\n    more\n\nAfter it.",
       "Examples:\n\n    zelk create *x*\n    more\n\nAfter \x1b[4mit\x1b[0m."},
      {"see :ref:`zelk_patterns`.", "see \"zelk help patterns\".", "see \"zelk help patterns\"."},
      {"see :ref:`zelk_\npatterns`.", "see \"zelk help patterns\".", "see \"zelk help patterns\"."},
      {"Intro\n\n.. nanorst: inline-fill\n\n``w`` end\n\n.. nanorst: inline-replace\n\n``w`` end",
       "Intro\n\n\nw     end\n\n\nw end", "Intro\n\n\n\x1b[4mw\x1b[0m     end\n\n\n\x1b[4mw\x1b[0m end"},
      {"Text\n\n.. warning:: Mind the gap\n\nmore", "Text\n\nWarning:\nMind the gap\n\nmore",
       "Text\n\n\x1b[1mWarning:\n\x1b[0mMind the gap\n\nmore"},
      {".. note::\n\nx", "Note:\n\nx", "\x1b[1mNote:\n\x1b[0m\nx"},
      {"a\n\n.. container:: experimental\n\nb", "a\n\n++ Experimental ++\nb", "a\n\n\x1b[1m++ Experimental ++\x1b[0m\nb"},
      {"a\n\n.. man NAME\n\nb", "a\n\n\nb", "a\n\n\nb"},
      {"Example::\n\n    tail *", "Example:\n\n    tail *", "Example:\n\n    tail *"},
  };
  for (const auto& c : cases) {
    // EXPECT_EQ lets the loop go on after a mismatch, so the trace is what ties a reported failure
    // to its source text.
    SCOPED_TRACE(c.src);
    EXPECT_EQ(rst_to_text(c.src, {}, &rst_plain_text_references()), c.plain);
    EXPECT_EQ(rst_to_text(c.src, ansi_escapes, &rst_plain_text_references()), c.ansi);
  }
}

TEST(NanoRst, Failures) {
  try {
    rst_to_text("see :ref:`nowhere`", {}, &rst_plain_text_references());
    // Reached only when nothing was thrown; it records the failure and returns, so the second
    // block is then not run.
    FAIL();
  } catch (const ValueError& e) {
    EXPECT_EQ(e.get_message(),
              "Undefined reference in Archiver help: 'nowhere' \xe2\x80\x94 please add reference substitution to "
              "'rst_plain_text_references'");
  }
  try {
    rst_to_text("open **bold");
    FAIL();
  } catch (const ValueError& e) {
    EXPECT_EQ(e.get_message(), "Invalid final state 'strong' (This usually indicates unmatched */**)");
  }
}

TEST(NanoRst, EpilogIsDedentedAndRenderedOnce) {
  // The common indentation is four blanks, so the line indented by six keeps two. The blank lines
  // around the dropped ".. man" line both stay, hence three newlines after "First line.".
  auto lazy = process_epilog("\n    First *line*.\n\n    .. man NAME\n\n      indented :ref:`key_files`\n");
  EXPECT_FALSE(lazy->rendered());
  // Standard output of a test is not a terminal: no escapes.
  EXPECT_EQ(lazy->str(), "\nFirst line.\n\n\n  indented Internals -> Data structures and file formats -> Key files\n");
  EXPECT_TRUE(lazy->rendered());
  // Compares addresses, not contents: both calls must return the one stored string.
  EXPECT_EQ(&lazy->str(), &lazy->str());
}

}  // namespace
}  // namespace zelk
