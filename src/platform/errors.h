// Errors raised by the platform layer. The commands never catch them; the shell
// reports them once, in the error box.
#pragma once

#include <stdexcept>
#include <string>

namespace flashtool {

/// A text that is not an integer text. Carries the whole offending text.
class ConversionError : public std::runtime_error {
 public:
  explicit ConversionError(std::string text);
  const std::string& text() const { return text_; }

 private:
  std::string text_;
};

/// A failed create, open, read, write, close or replace of a file, carrying the
/// Windows system error code (POSIX errno values are mapped to those codes).
class FileError : public std::runtime_error {
 public:
  explicit FileError(int code);
  int code() const { return code_; }

 private:
  int code_;
};

// Windows system error codes the tool reports by name or relies on.
inline constexpr int kErrorFileNotFound = 2;
inline constexpr int kErrorPathNotFound = 3;
inline constexpr int kErrorTooManyOpenFiles = 4;
inline constexpr int kErrorAccessDenied = 5;
inline constexpr int kErrorSharingViolation = 32;
inline constexpr int kErrorDiskFull = 112;
inline constexpr int kErrorFilenameTooLong = 206;

/// The user-visible message of a file error code ("Datei nicht gefunden", ...), UTF-8.
std::string FileErrorMessage(int code);

/// The user-visible message of a conversion error for `text`, UTF-8 apart from the
/// text itself, whose bytes pass through unchanged.
std::string ConversionErrorMessage(const std::string& text);

}  // namespace flashtool
