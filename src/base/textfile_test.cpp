#include "base/textfile.h"

#include <gtest/gtest.h>

#include <vector>

namespace flashtool {
namespace {

std::vector<std::string> ReadLines(std::string_view content, int count) {
  TextReader reader(content);
  std::vector<std::string> lines;
  for (int i = 0; i < count; ++i) lines.emplace_back(reader.ReadLine());
  return lines;
}

TEST(TextReader, LineEndsAndEndOfFile) {
  using std::string_literals::operator""s;
  const struct {
    std::string content;
    std::vector<std::string> lines;  // reading past the end yields empty lines
  } kCases[] = {
      {"", {"", ""}},
      {"a\r\nb\r\n", {"a", "b", ""}},
      {"a\rb", {"a", "b", ""}},        // CR alone ends a line
      {"a\nb\r\n", {"a\nb", ""}},      // LF alone does not
      {"a\r\n\nb", {"a", "\nb", ""}},  // only one LF is skipped
      {"a\r\r\nb", {"a", "", "b"}},
      {"a\r\nb\x1a"
       "c\r\nd",
       {"a", "b", ""}},  // Ctrl+Z ends the file
      {"\x1a"
       "a",
       {"", ""}},
      {"n\0ul\r\n\xff"s, {"n\0ul"s, "\xff", ""}},  // bytes pass unchanged
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.content);
    EXPECT_EQ(ReadLines(c.content, static_cast<int>(c.lines.size())), c.lines);
  }
}

TEST(TextReader, KeepsWhatFollowsCtrlZ) {
  TextReader reader(
      "a\x1a"
      "b\r\n");
  EXPECT_EQ(reader.AfterEnd(),
            "\x1a"
            "b\r\n");
  EXPECT_EQ(reader.ReadLine(), "a");
  EXPECT_TRUE(reader.Eof());
}

TEST(TextWriter, EndsEveryLineInCrLf) {
  TextWriter writer;
  writer.WriteLine("a");
  writer.WriteLine("");
  EXPECT_EQ(writer.content(), "a\r\n\r\n");
}

}  // namespace
}  // namespace flashtool
