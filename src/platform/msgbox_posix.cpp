/*
 * Writes each message as plain text to standard output or standard error, flushed at once so that
 * a failed write shows in the result.
 */
#include <algorithm>
#include <cstdio>

#include "platform/msgbox.h"

namespace flashtool {
namespace {

bool Print(std::FILE* stream, std::string text) {
  std::replace(text.begin(), text.end(), '\r', '\n');
  text.push_back('\n');
  const bool written = std::fwrite(text.data(), 1, text.size(), stream) == text.size();
  // The flush stands first so that a short write does not skip it.
  return std::fflush(stream) == 0 && written;
}

}  // namespace

bool ShowInfoBox(const std::string&, const std::string& text) { return Print(stdout, text); }

bool ShowErrorBox(const std::string& title, const std::string& text) {
  return Print(stderr, title + ": " + text);
}

bool ShowFailureInfoBox(const std::string& title, const std::string& text) {
  return ShowErrorBox(title, text);
}

void ShowErrorReason(const std::string& text) { Print(stderr, text); }

}  // namespace flashtool
