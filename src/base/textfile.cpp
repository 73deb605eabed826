/*
 * Splits text into lines that are views into the caller's bytes, so those bytes must outlive the
 * reader and its lines.
 */
#include "base/textfile.h"

namespace flashtool {

TextReader::TextReader(std::string_view content) : text_(content) {
  const size_t eof = content.find(kCtrlZ);
  if (eof != std::string_view::npos) {
    text_ = content.substr(0, eof);
    after_end_ = content.substr(eof);
  }
}

std::string_view TextReader::ReadLine() {
  if (Eof()) return {};
  const size_t cr = text_.find('\r', pos_);
  if (cr == std::string_view::npos) {
    std::string_view line = text_.substr(pos_);
    pos_ = text_.size();
    return line;
  }
  std::string_view line = text_.substr(pos_, cr - pos_);
  pos_ = cr + 1;
  // "a\r\n\nb" therefore yields "a", then "\nb".
  if (pos_ < text_.size() && text_[pos_] == '\n') ++pos_;
  return line;
}

}  // namespace flashtool
