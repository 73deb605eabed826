/*
 * Converts between text and signed 32-bit integers. StrToInt hands the text to Parse, which skips
 * blanks and picks the hexadecimal or decimal parser by prefix. The parsers report a bad text as
 * nullopt, and StrToInt turns that into a ConversionError with the whole text, blanks included.
 */
#include "base/inttext.h"

#include <optional>

#include "base/errors.h"

namespace flashtool {

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

namespace {

std::optional<int32_t> ParseHex(std::string_view digits) {
  if (digits.empty()) return std::nullopt;
  uint64_t value = 0;
  int significant = 0;
  for (char c : digits) {
    int d = HexDigit(c);
    if (d < 0) return std::nullopt;
    // Counting starts at the first nonzero digit, so 0x00000000FFFFFFFF has eight and passes,
    // while $100000000 has nine and fails.
    if (significant > 0 || d != 0) ++significant;
    if (significant > 8) return std::nullopt;
    value = value * 16 + static_cast<uint64_t>(d);
  }
  return static_cast<int32_t>(static_cast<uint32_t>(value));
}

std::optional<int32_t> ParseDecimal(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text[0] == '-' || text[0] == '+')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  const uint64_t limit = negative ? 2147483648u : 2147483647u;
  uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<uint64_t>(c - '0');
    // Checked after each digit, so value is at most 2147483648 before the next multiplication and
    // cannot overflow 64 bits, however long the text.
    if (value > limit) return std::nullopt;
  }
  const int64_t signed_value =
      negative ? -static_cast<int64_t>(value) : static_cast<int64_t>(value);
  return static_cast<int32_t>(signed_value);
}

std::optional<int32_t> Parse(std::string_view text) {
  const size_t start = text.find_first_not_of(' ');
  if (start == std::string_view::npos) return std::nullopt;
  text.remove_prefix(start);
  // A sign before the prefix leads to ParseDecimal instead, which rejects "-$10" at the "$".
  if (text[0] == '$' || text[0] == 'x' || text[0] == 'X') return ParseHex(text.substr(1));
  if (text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    return ParseHex(text.substr(2));
  }
  return ParseDecimal(text);
}

}  // namespace

int32_t StrToInt(std::string_view text) {
  if (std::optional<int32_t> value = Parse(text)) return *value;
  throw ConversionError(std::string(text));
}

std::string IntToStr(int32_t value) { return std::to_string(value); }

}  // namespace flashtool
