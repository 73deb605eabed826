// What the program's window asks of the system besides the disk: the working
// directory, today's date and the message boxes. Tests put a fake in its place.
#pragma once

#include <string>

namespace flashtool {

enum class BoxKind {
  kInformation,  // no icon: the information message
  kFailure,      // the information box saying a command could not do its job
  kError,        // the error icon: an error that stopped a command
};

class Environment {
 public:
  virtual ~Environment() = default;
  /// The current directory with a trailing separator; empty when it cannot be
  /// had (it was removed, or its path is too long to tell).
  virtual std::string WorkDir() = 0;
  /// Today's date in the user's short date format.
  virtual std::string DateText() = 0;
  /// Shows a modal box captioned `title`; false when it could not be shown (on
  /// POSIX: the text could not be written).
  virtual bool ShowBox(BoxKind kind, const std::string& title, const std::string& text) = 0;
  /// After an error box: why, in plain words (on POSIX a line on standard error;
  /// on Windows nothing, the box is what the user sees).
  virtual void ShowReason(const std::string& text) = 0;
};

/// The real system.
Environment& SystemEnvironment();

}  // namespace flashtool
