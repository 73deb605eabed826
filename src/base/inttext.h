// Integer text: the one conversion between signed 32-bit integers and text.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace flashtool {

/// Parses an integer text. Leading blanks (code 32 only) are skipped; then either an
/// optional sign and decimal digits (-2147483648 to 2147483647), or, without a sign,
/// "$", "x", "X", "0x" or "0X" and at most eight significant hexadecimal digits, where
/// 80000000 to FFFFFFFF wrap to the negative numbers. Nothing may follow the digits.
/// Throws ConversionError carrying the whole text otherwise.
int32_t StrToInt(std::string_view text);

/// The value of a hexadecimal digit in either case; -1 for any other character.
int HexDigit(char c);

/// Decimal text, "-" before negative values, no leading zeros.
std::string IntToStr(int32_t value);

}  // namespace flashtool
