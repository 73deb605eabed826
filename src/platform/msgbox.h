// The message boxes. Texts are UTF-8; a CR separates lines. Each returns false
// when the box could not be shown.
#pragma once

#include <string>

namespace flashtool {

/// A modal box with one OK button and no icon, captioned `title`. On POSIX the
/// text goes to standard output, each CR as a line break, ending in a newline.
bool ShowInfoBox(const std::string& title, const std::string& text);

/// The same box with the error icon. On POSIX "<title>: <text>" goes to standard
/// error.
bool ShowErrorBox(const std::string& title, const std::string& text);

/// The information box used to say that a command could not do its job (a missing
/// file to edit). On Windows it is ShowInfoBox; on POSIX, where standard output is
/// the caller's, it goes to standard error like the error box.
bool ShowFailureInfoBox(const std::string& title, const std::string& text);

/// Why an error box's error happened, in plain words: on POSIX a line of its own
/// on standard error; on Windows nothing.
void ShowErrorReason(const std::string& text);

}  // namespace flashtool
