#include "configedit/configedit.h"

#include <algorithm>
#include <cstring>

#include "base/textfile.h"
#include "vartext/vartext.h"

namespace flashtool {
namespace {

// Joins the lines of `text` in place, dropping each line end (a CR and one LF
// right after it) and keeping a LF alone as a character. Returns the joined length.
// This is TextReader's line rule (base/textfile.h) once more, because a settings
// file can be hundreds of MB: joining in place needs no second copy of it, where
// reading it line by line into a new text would.
size_t JoinLinesInPlace(char* text, size_t size) {
  const char* read = text;
  const char* const end = text + size;
  char* write = text;
  while (read < end) {
    const void* cr = std::memchr(read, '\r', static_cast<size_t>(end - read));
    const char* stop = cr ? static_cast<const char*>(cr) : end;
    const auto run = static_cast<size_t>(stop - read);
    if (write != read) std::memmove(write, read, run);
    write += run;
    read = stop;
    if (read < end) {
      ++read;  // the CR
      if (read < end && *read == '\n') ++read;
    }
  }
  return static_cast<size_t>(write - text);
}

}  // namespace

bool RewriteConfig(std::string& content, std::string_view key, std::string_view value,
                   ConfigRewrite& out) {
  const size_t eof = std::min(content.find(kCtrlZ), content.size());
  const size_t joined_size = JoinLinesInPlace(content.data(), eof);
  const std::string_view joined(content.data(), joined_size);

  std::string pattern = "&";
  pattern += key;
  pattern += '=';
  const size_t found = joined.find(pattern);
  if (found == std::string_view::npos) return false;
  const size_t start = found + pattern.size();
  const size_t end = ValueEnd(joined, start);
  out.before = joined.substr(0, start);
  out.value = value;
  out.after = joined.substr(end);
  out.tail = std::string_view(content).substr(eof);
  return true;
}

ConfigResult SetConfigValue(FileSystem& fs, const std::string& path, std::string_view key,
                            std::string_view value) {
  if (!fs.FileExists(path)) return ConfigResult::kFileNotFound;
  std::string content = fs.ReadFile(path);
  const std::string encoded = EncodeValue(value);
  ConfigRewrite rewrite;
  if (!RewriteConfig(content, key, encoded, rewrite)) return ConfigResult::kKeyNotFound;
  const std::string_view parts[] = {rewrite.before, rewrite.value, rewrite.after, rewrite.tail};
  fs.SaveFile(path, parts);
  return ConfigResult::kChanged;
}

}  // namespace flashtool
