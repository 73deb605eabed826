// Text-file rules over bytes held in memory: how lines are read and written. The
// disk side (reading and atomically replacing whole files) lives in files.h.
#pragma once

#include <string>
#include <string_view>

namespace flashtool {

inline constexpr char kCtrlZ = '\x1a';

/// Reads lines from the bytes of a text file. A line ends at a CR, and one LF right
/// after it is skipped; a LF alone does not end a line; Ctrl+Z (26) ends the file;
/// reading beyond the end yields empty lines. All other bytes pass unchanged.
class TextReader {
 public:
  explicit TextReader(std::string_view content);

  std::string_view ReadLine();
  bool Eof() const { return pos_ >= text_.size(); }
  /// The bytes from the first Ctrl+Z on (empty when there is none).
  std::string_view AfterEnd() const { return after_end_; }

 private:
  std::string_view text_;
  std::string_view after_end_;
  size_t pos_ = 0;
};

/// Collects the bytes of a text file; every written line ends in CR LF.
class TextWriter {
 public:
  void WriteLine(std::string_view line) {
    content_.append(line);
    content_.append("\r\n");
  }
  const std::string& content() const { return content_; }
  std::string& content() { return content_; }

 private:
  std::string content_;
};

}  // namespace flashtool
