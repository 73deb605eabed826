#include "base/cmdline.h"

#include <gtest/gtest.h>

namespace flashtool {
namespace {

using Args = std::vector<std::string>;

TEST(SplitCommandLine, FollowsTheWindowsRules) {
  const struct {
    const char* line;
    Args args;
  } kCases[] = {
      {"", {}},
      {"   \t ", {}},
      {"hs_eintrag hs.txt Anna 120", {"hs_eintrag", "hs.txt", "Anna", "120"}},
      {"  a \t\r\n b  ", {"a", "b"}},
      {"a\x01"
       "b",
       {"a", "b"}},  // every code from 1 to 32 separates
      {"\"Anna Lena\" 5", {"Anna Lena", "5"}},
      {"x\"a b\"y z", {"xa by", "z"}},  // quotes may sit inside an argument
      {"\"open to the end", {"open to the end"}},
      {"\"\" a", {"a"}},  // an empty pair where an argument begins is skipped
      {"a \"\" \"\" b", {"a", "b"}},
      {"\"\"a", {"a"}},
      {"a\"\"b", {"ab"}},  // inside an argument it just adds nothing
      {"a \"\"\"\" b", {"a", "b"}},
      {"a\\\"b c\"", {"a\\b c"}},             // no escape character
      {"caf\xe9 \xff", {"caf\xe9", "\xff"}},  // 8-bit bytes pass unchanged
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(SplitCommandLine(c.line), c.args);
  }
}

TEST(SplitCommandLine, SkipProgramNameTakesTheFirstArgument) {
  EXPECT_EQ(SkipProgramName("\"C:\\Program Files\\flashtool.exe\" hs_reset x"), " hs_reset x");
  EXPECT_EQ(SkipProgramName("flashtool.exe"), "");
  EXPECT_EQ(SplitCommandLine(SkipProgramName("  prog  a \"\" b")), (Args{"a", "b"}));
}

TEST(CommandLine, MissingArgumentsReadEmpty) {
  const CommandLine args({"/bin/flashtool", "hs_reset"});
  EXPECT_EQ(args.Arg(1), "hs_reset");
  EXPECT_EQ(args.Arg(2), "");
  EXPECT_TRUE(args.Has(1));
  EXPECT_FALSE(args.Has(2));
}

}  // namespace
}  // namespace flashtool
