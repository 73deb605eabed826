// Errors raised by the platform layer and the integer conversion. The commands
// never catch them; the command layer turns them into what the user is shown.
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
/// Windows system error code (POSIX errno values are mapped to those codes) and,
/// for a refused save, why in plain words (naming the file), or nothing.
class FileError : public std::runtime_error {
 public:
  explicit FileError(int code, std::string reason = {});
  int code() const { return code_; }
  const std::string& reason() const { return reason_; }

 private:
  int code_;
  std::string reason_;
};

/// A save that was to create a file found one at its name, made by another run
/// after this run took its lock: nothing was written, and the command starts over
/// on that file (see RunCommand). Reported as error 32 where no one starts over.
class FileAppeared : public FileError {
 public:
  FileAppeared();
};

// Windows system error codes the tool reports by name or relies on.
inline constexpr int kErrorFileNotFound = 2;
inline constexpr int kErrorPathNotFound = 3;
inline constexpr int kErrorTooManyOpenFiles = 4;
inline constexpr int kErrorAccessDenied = 5;
inline constexpr int kErrorSharingViolation = 32;
inline constexpr int kErrorDiskFull = 112;
inline constexpr int kErrorInvalidName = 123;
inline constexpr int kErrorFilenameTooLong = 206;

}  // namespace flashtool
