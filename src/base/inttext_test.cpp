/*
 * Checks StrToInt and IntToStr at the edges of the 32-bit range and of the accepted syntax. One
 * table pairs texts with their values; the other holds texts that must throw a ConversionError
 * carrying the input unchanged.
 */
#include "base/inttext.h"

#include <gtest/gtest.h>

#include "base/errors.h"

namespace flashtool {
namespace {

TEST(StrToInt, AcceptsIntegerTexts) {
  const struct {
    const char* text;
    int32_t value;
  } kCases[] = {
      {"0", 0},
      {"42", 42},
      {"-42", -42},
      {"+42", 42},
      {"007", 7},
      {"   12", 12},
      {"2147483647", 2147483647},
      {"-2147483648", INT32_MIN},
      {"$10", 16},
      {"x1f", 31},
      {"XfF", 255},
      {"0x10", 16},
      {"0XaB", 171},
      {" $7FFFFFFF", 2147483647},
      {"$80000000", INT32_MIN},
      {"$FFFFFFFF", -1},
      {"0x00000000FFFFFFFF", -1},  // leading zeros are not significant
      {"-0", 0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(StrToInt(c.text), c.value);
  }
}

TEST(StrToInt, RejectsOtherTextsWithTheWholeText) {
  // 2147483648 and -2147483649 each lie one past the range. "12 " shows that blanks are skipped
  // only in front, and "\t12" that a tab is no blank.
  const char* const kCases[] = {
      "",
      " ",
      "-",
      "+",
      "12a",
      "12 ",
      "\t12",
      "1 2",
      "2147483648",
      "-2147483649",
      "99999999999999999999",
      "$",
      "0x",
      "x",
      "$100000000",
      "-$10",
      "+0x10",
      "$G",
      "1e3",
      "1.5",
      "0x-1",
      "--1",
  };
  for (const char* text : kCases) {
    SCOPED_TRACE(text);
    try {
      StrToInt(text);
      ADD_FAILURE() << "accepted";
    } catch (const ConversionError& e) {
      EXPECT_EQ(e.text(), text);
    }
  }
}

TEST(IntToStr, WritesPlainDecimal) {
  EXPECT_EQ(IntToStr(0), "0");
  EXPECT_EQ(IntToStr(-75), "-75");
  // The one value whose magnitude does not fit in int32_t.
  EXPECT_EQ(IntToStr(INT32_MIN), "-2147483648");
  EXPECT_EQ(IntToStr(2147483647), "2147483647");
}

}  // namespace
}  // namespace flashtool
