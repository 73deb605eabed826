// Fuzz target: integer text. The whole input is the text; StrToInt is compared with
// a parser built on the C library, and every value it yields must come back from
// IntToStr and from eight-digit hexadecimal text.
#include "base/inttext.h"

#include <cerrno>
#include <cinttypes>
#include <cstdlib>
#include <optional>
#include <string>

#include "base/errors.h"
#include "fuzz_check.h"

namespace {

// Empty text passes, so callers test for emptiness first.
bool AllOf(std::string_view text, bool (*accept)(char)) {
  for (char c : text) {
    if (!accept(c)) return false;
  }
  return true;
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsHexDigit(char c) { return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Skips leading spaces, then picks the base by prefix: 0x, $ or x means hexadecimal, anything else
// decimal with an optional sign. "-$5" therefore takes the decimal path and is refused there.
std::optional<int32_t> Reference(std::string_view text) {
  const size_t start = text.find_first_not_of(' ');
  if (start == std::string_view::npos) return std::nullopt;
  text.remove_prefix(start);
  std::string_view hex;
  if (text.starts_with("0x") || text.starts_with("0X")) {
    hex = text.substr(2);
  } else if (text[0] == '$' || text[0] == 'x' || text[0] == 'X') {
    hex = text.substr(1);
  } else {
    std::string_view digits = text;
    if (digits[0] == '-' || digits[0] == '+') digits.remove_prefix(1);
    // strtoll would stop quietly at the first odd character, so "12a" has to be refused here.
    if (digits.empty() || !AllOf(digits, IsDigit)) return std::nullopt;
    const std::string copy(text);
    // strtoll sets errno on overflow but does not clear it on success.
    errno = 0;
    const long long value = std::strtoll(copy.c_str(), nullptr, 10);
    if (errno == ERANGE || value < INT32_MIN || value > INT32_MAX) return std::nullopt;
    return static_cast<int32_t>(value);
  }
  if (hex.empty() || !AllOf(hex, IsHexDigit)) return std::nullopt;
  const size_t significant = hex.find_first_not_of('0');
  // Leading zeros don't count: $0000000001 has one significant digit and passes, $100000000 has
  // nine and is refused.
  if (significant != std::string_view::npos && hex.size() - significant > 8) return std::nullopt;
  const std::string copy(hex);
  // Eight digits fill all 32 bits, so $FFFFFFFF is read as 4294967295 and becomes -1.
  return static_cast<int32_t>(static_cast<uint32_t>(std::strtoull(copy.c_str(), nullptr, 16)));
}

void CheckRoundTrip(int32_t value) {
  const std::string text = flashtool::IntToStr(value);
  char expected[16];
  std::snprintf(expected, sizeof expected, "%" PRId32, value);
  FUZZ_CHECK(text == expected);
  FUZZ_CHECK(flashtool::StrToInt(text) == value);
  char hex[16];
  std::snprintf(hex, sizeof hex, "$%08" PRIX32, static_cast<uint32_t>(value));
  FUZZ_CHECK(flashtool::StrToInt(hex) == value);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::optional<int32_t> expected = Reference(text);
  try {
    const int32_t value = flashtool::StrToInt(text);
    FUZZ_CHECK(expected && *expected == value);
    CheckRoundTrip(value);
  } catch (const flashtool::ConversionError& error) {
    FUZZ_CHECK(!expected);
    // The error must keep the leading spaces, which Reference dropped only from its own view.
    FUZZ_CHECK(error.text() == text);
  }
  // The first four bytes also serve as a big-endian number, so round trips run even when the text
  // is refused: 80 00 00 00 gives -2147483648.
  if (size >= 4) {
    uint32_t bits = 0;
    for (size_t i = 0; i < 4; ++i) bits = bits << 8 | data[i];
    CheckRoundTrip(static_cast<int32_t>(bits));
  }
  return 0;
}
