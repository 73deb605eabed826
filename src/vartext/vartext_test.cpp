/*
 * Checks lookup, pattern building and encoding of variables text against fixed examples.
 */
#include "vartext/vartext.h"

#include <gtest/gtest.h>

namespace flashtool {
namespace {

// The "=" belongs to the pattern, which is why "&n1=" finds nothing in "&n10=X". A raw "&" ends a
// value, so "Tom&Jerry" reads as "Tom".
TEST(ExtractValue, TakesTheValueAfterTheFirstMatch) {
  const struct {
    const char* pattern;
    const char* text;
    const char* value;
  } kCases[] = {
      {"&p2=", "&n2=Bo&p2=75&d2=", "75"},
      {"&d2=", "&n2=Bo&p2=75&d2=", ""},
      {"&n1=", "&n10=X", ""},
      {"&d3=", "&d3=19.06.2004", "19.06.2004"},
      {"&a=", "&a=1&a=2", "1"},
      {"&n4=", "&n4=Tom&Jerry&p4=5", "Tom"},
      {"&P2=", "&p2=75", ""},
      {"&k=", "&k=a=b c\n", "a=b c\n"},
      {"&k=", "", ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.pattern) + " in " + c.text);
    EXPECT_EQ(ExtractValue(c.pattern, c.text), c.value);
  }
}

TEST(SearchPattern, JoinsStemPlaceAndEquals) {
  EXPECT_EQ(SearchPattern("&n", 1), "&n1=");
  EXPECT_EQ(SearchPattern("&punkte", 100), "&punkte100=");
}

TEST(EncodeValue, EncodesOnlyWhatBreaksTheStructure) {
  // Stored raw, this value would end after "x", and the rest would read as a key of its own, p1.
  EXPECT_EQ(EncodeValue("x&p1=999999"), "x%26p1=999999");
  EXPECT_EQ(EncodeValue("a\r\nb\x1a"), "a%0D%0Ab%1A");
  const std::string untouched = std::string("%41 + =\0\xff", 8);
  EXPECT_EQ(EncodeValue(untouched), untouched);
}

}  // namespace
}  // namespace flashtool
