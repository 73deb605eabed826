/*
 * Checks SetConfigValue against an in-memory file system, comparing the result code and the stored
 * bytes; the table covers files that exist, the last test one that does not.
 */
#include "configedit/configedit.h"

#include <gtest/gtest.h>

#include "testing/memory_files.h"

namespace flashtool {
namespace {

const std::string kPath = "/w/set.txt";

// The row with a NUL needs the s suffix, since a plain literal would end at the first \0. In the
// Ctrl+Z row the CR LF before the mark is dropped while the one after it stays, as joining stops
// at the mark.
TEST(SetConfigValue, RewritesTheJoinedText) {
  using std::string_literals::operator""s;
  const struct {
    const char* name;
    std::string before;
    const char* key;
    const char* value;
    std::string after;  // empty: the file must stay as it was
  } kCases[] = {
      {"middle", "&music=1&volume=5", "music", "0", "&music=0&volume=5"},
      {"end", "&music=1&volume=5", "volume", "8", "&music=1&volume=8"},
      {"lines joined", "&music=1\r\n&volume=5\r\n", "music", "0", "&music=0&volume=5"},
      {"case counts", "&volume=5", "Volume", "8", ""},
      {"needs the &", "volume=5", "volume", "8", ""},
      {"empty value", "&volume=5&x=1", "volume", "", "&volume=&x=1"},
      {"first of two", "&a=1&a=2", "a", "9", "&a=9&a=2"},
      {"LF is a character", "&a=1\n&b=2\n", "b", "3", "&a=1\n&b=3"},
      {"new value encoded", "&a=1&b=2", "a", "x&b=9\r\n", "&a=x%26b=9%0D%0A&b=2"},
      {"bytes after Ctrl+Z kept", "&a=1\r\n\x1a&a=7\r\n", "a", "2", "&a=2\x1a&a=7\r\n"},
      {"key only after Ctrl+Z", "&b=1\x1a&a=7", "a", "2", ""},
      {"NUL and 8-bit bytes", "&a=\0\xff&b=\xe4"s, "b", "\xfc", "&a=\0\xff&b=\xfc"s},
      {"empty file", "", "a", "1", ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    MemoryFileSystem fs;
    fs.files[kPath] = c.before;
    const ConfigResult result = SetConfigValue(fs, kPath, c.key, c.value);
    // Empty can serve as the marker because a successful rewrite always holds at least "&key=".
    if (c.after.empty()) {
      EXPECT_EQ(result, ConfigResult::kKeyNotFound);
      // Equal content alone would not show that nothing was saved: writing the same bytes back
      // would pass too.
      EXPECT_EQ(fs.writes, 0);
      EXPECT_EQ(fs.files[kPath], c.before);
    } else {
      EXPECT_EQ(result, ConfigResult::kChanged);
      EXPECT_EQ(fs.files[kPath], c.after);
    }
  }
}

TEST(SetConfigValue, MissingFileIsNotCreated) {
  MemoryFileSystem fs;
  EXPECT_EQ(SetConfigValue(fs, kPath, "a", "1"), ConfigResult::kFileNotFound);
  EXPECT_TRUE(fs.files.empty());
}

}  // namespace
}  // namespace flashtool
