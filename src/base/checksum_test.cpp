#include "base/checksum.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace flashtool {
namespace {

// The published FNV-1a 64 values: a journal written by one platform's build is
// read by any other.
TEST(Checksum64, GivesTheStandardFnv1aValues) {
  const struct {
    std::string_view bytes;
    std::uint64_t value;
  } kCases[] = {
      {"", 0xcbf29ce484222325ull},       {"a", 0xaf63dc4c8601ec8cull},
      {"foobar", 0x85944171f73967e8ull}, {std::string_view("\0", 1), 0xaf63bd4c8601b7dfull},
      {"\xff", 0xaf64724c8602eb6eull},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.bytes);
    EXPECT_EQ(ChecksumOf(c.bytes), c.value);
  }
}

// However a text is cut into pieces, the value is the whole text's; a change of
// one byte, of the order, or of the length changes it.
TEST(Checksum64, PiecesGiveTheWholeTextsValue) {
  const std::string text = "1\r\nAnna\r\n42\r\n";
  const std::uint64_t whole = ChecksumOf(text);
  for (size_t cut = 0; cut <= text.size(); ++cut) {
    const std::vector<std::string_view> parts = {std::string_view(text).substr(0, cut),
                                                 std::string_view(text).substr(cut)};
    EXPECT_EQ(ChecksumOf(parts), whole) << cut;
    EXPECT_EQ(Checksum64().Add(parts[0]).Add(parts[1]).value(), whole) << cut;
  }
  for (const std::string& other :
       {std::string("1\r\nAnna\r\n43\r\n"), std::string("1\r\nAnan\r\n42\r\n"),
        std::string("1\r\nAnna\r\n42\r\n\0", 14), std::string("1\r\nAnna\r\n42\r")}) {
    EXPECT_NE(ChecksumOf(other), whole) << other;
  }
}

}  // namespace
}  // namespace flashtool
