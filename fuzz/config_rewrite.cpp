// Fuzz target: the rewrite of a variables file. Input: a byte giving the key's
// length, a byte giving the value's length, the key, the value, then the file.
// The result is compared with the file joined line by line with TextReader, and
// the new value must be the only change: no new "&", CR or LF, the bytes from the
// first Ctrl+Z on kept as they were.
#include <algorithm>
#include <string>

#include "base/textfile.h"
#include "configedit/configedit.h"
#include "fuzz_check.h"
#include "vartext/vartext.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  flashtool::fuzz::InputReader input(data, size);
  const size_t key_size = input.Byte() % 64;
  const size_t value_size = input.Byte();
  const std::string_view key = input.Take(key_size);
  const std::string_view value = input.Take(value_size);
  const std::string original(input.Rest());

  const std::string encoded = flashtool::EncodeValue(value);
  FUZZ_CHECK(encoded.find_first_of(std::string_view("&\r\n\x1a", 4)) == std::string::npos);

  std::string joined;
  flashtool::TextReader reader(original);
  do {
    joined += reader.ReadLine();
  } while (!reader.Eof());
  std::string pattern = "&";
  pattern += key;
  pattern += '=';
  const auto found = std::search(joined.begin(), joined.end(), pattern.begin(), pattern.end());

  std::string content = original;
  flashtool::ConfigRewrite out;
  if (!flashtool::RewriteConfig(content, key, encoded, out)) {
    FUZZ_CHECK(found == joined.end());
    return 0;
  }
  FUZZ_CHECK(found != joined.end());
  const auto start = static_cast<size_t>(found - joined.begin()) + pattern.size();
  const size_t end = flashtool::ValueEnd(joined, start);
  std::string expected = joined.substr(0, start);
  expected += encoded;
  expected += joined.substr(end);

  std::string text(out.before);
  text += out.value;
  text += out.after;
  FUZZ_CHECK(text == expected);
  FUZZ_CHECK(std::count(text.begin(), text.end(), '&') ==
             std::count(joined.begin(), joined.end(), '&'));
  FUZZ_CHECK(text.find('\r') == std::string::npos);
  FUZZ_CHECK(flashtool::ExtractValue(pattern, text) == encoded);
  FUZZ_CHECK(out.tail == reader.AfterEnd());
  return 0;
}
