/*
 * Turns form-urlencoded text into raw bytes and back. DecodeForm splits at "&" and "=" before it
 * decodes, so an escaped %26 or %3D lands inside a name or value instead of splitting it. The
 * results may hold any byte, NUL included.
 */
#include "exchange/form.h"

#include "base/inttext.h"

namespace flashtool::host {
std::string PercentDecode(std::string_view text, bool plus_is_blank) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    // Decoded bytes are not read again: "%2541" gives "%41", not "A". A "%4" at the end of the
    // text stays as it is.
    if (text[i] == '+' && plus_is_blank) {
      out.push_back(' ');
    } else if (text[i] == '%' && i + 2 < text.size() && HexDigit(text[i + 1]) >= 0 &&
               HexDigit(text[i + 2]) >= 0) {
      out.push_back(static_cast<char>(HexDigit(text[i + 1]) * 16 + HexDigit(text[i + 2])));
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

std::vector<std::pair<std::string, std::string>> DecodeForm(std::string_view body) {
  std::vector<std::pair<std::string, std::string>> fields;
  size_t start = 0;
  // With "<=" a body ending in "&" gets one more round, whose empty piece is skipped.
  while (start <= body.size()) {
    size_t end = body.find('&', start);
    if (end == std::string_view::npos) end = body.size();
    const std::string_view piece = body.substr(start, end - start);
    if (!piece.empty()) {
      // The first "=" divides, so "a=b=c" is the field "a" with value "b=c".
      const size_t eq = piece.find('=');
      if (eq == std::string_view::npos) {
        fields.emplace_back(PercentDecode(piece, true), std::string());
      } else {
        fields.emplace_back(PercentDecode(piece.substr(0, eq), true),
                            PercentDecode(piece.substr(eq + 1), true));
      }
    }
    start = end + 1;
  }
  return fields;
}

std::string UrlEncode(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char c : bytes) {
    // Unsigned, since a negative char would index outside kHex; \xfc becomes "%FC".
    const auto b = static_cast<unsigned char>(c);
    if ((b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || (b >= '0' && b <= '9') || b == '-' ||
        b == '_' || b == '.' || b == '~') {
      out.push_back(c);
    } else {
      out.push_back('%');
      out.push_back(kHex[b >> 4]);
      out.push_back(kHex[b & 15]);
    }
  }
  return out;
}

}  // namespace flashtool::host
