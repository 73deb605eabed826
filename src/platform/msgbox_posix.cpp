#include <algorithm>
#include <cstdio>

#include "platform/msgbox.h"

namespace flashtool {
namespace {

void Print(std::FILE* stream, std::string text) {
  std::replace(text.begin(), text.end(), '\r', '\n');
  text.push_back('\n');
  std::fwrite(text.data(), 1, text.size(), stream);
  std::fflush(stream);
}

}  // namespace

void ShowInfoBox(const std::string&, const std::string& text) { Print(stdout, text); }

void ShowErrorBox(const std::string& title, const std::string& text) {
  Print(stderr, title + ": " + text);
}

}  // namespace flashtool

namespace flashtool {

void ShowFailureInfoBox(const std::string& title, const std::string& text) {
  ShowErrorBox(title, text);
}

}  // namespace flashtool
