/*
 * Builds the key pattern of a place, cuts the value behind it out of the text, and encodes values
 * so that none can end early or break its line.
 */
#include "vartext/vartext.h"

#include <charconv>
#include <iterator>

namespace flashtool {

std::string SearchPattern(std::string_view stem, int place) {
  // Room for any 32-bit int, whose longest form, -2147483648, has 11 characters.
  char number[16];
  const auto [end, ec] = std::to_chars(std::begin(number), std::end(number), place);
  std::string pattern;
  pattern.reserve(stem.size() + static_cast<size_t>(end - number) + 1);
  pattern.append(stem).append(number, end).push_back('=');
  return pattern;
}

size_t ValueEnd(std::string_view text, size_t start) {
  const size_t amp = text.find('&', start);
  return amp == std::string_view::npos ? text.size() : amp;
}

std::string ExtractValue(std::string_view pattern, std::string_view text) {
  const size_t found = text.find(pattern);
  if (found == std::string_view::npos) return {};
  const size_t start = found + pattern.size();
  // For "&p2=" in "&p2=75&d2=" start is 4 and the end is 6, which gives "75".
  return std::string(text.substr(start, ValueEnd(text, start) - start));
}

std::string EncodeValue(std::string_view value) {
  std::string encoded;
  encoded.reserve(value.size());
  for (char c : value) {
    switch (c) {
      case '&':
        encoded += "%26";
        break;
      case '\r':
        encoded += "%0D";
        break;
      case '\n':
        encoded += "%0A";
        break;
      case '\x1a':
        encoded += "%1A";
        break;
      default:
        encoded += c;
    }
  }
  return encoded;
}

}  // namespace flashtool
