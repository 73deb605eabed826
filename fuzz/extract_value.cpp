// Fuzz target: ExtractValue. Input: one byte giving the pattern's length, the
// pattern, then the text. The result is checked against a search done another way.
#include <algorithm>

#include "fuzz_check.h"
#include "vartext/vartext.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  flashtool::fuzz::InputReader input(data, size);
  const std::string_view pattern = input.Take(input.Byte());
  const std::string_view text = input.Rest();

  const std::string value = flashtool::ExtractValue(pattern, text);

  const auto found = std::search(text.begin(), text.end(), pattern.begin(), pattern.end());
  if (found == text.end() && !pattern.empty()) {
    FUZZ_CHECK(value.empty());
    return 0;
  }
  const auto start = static_cast<size_t>(found - text.begin()) + pattern.size();
  const size_t amp = text.find('&', start);
  const size_t end = amp == std::string_view::npos ? text.size() : amp;
  FUZZ_CHECK(value == text.substr(start, end - start));
  FUZZ_CHECK(value.find('&') == std::string::npos);
  return 0;
}
