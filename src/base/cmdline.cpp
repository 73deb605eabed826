#include "base/cmdline.h"

namespace flashtool {
namespace {

bool IsSeparator(char c) {
  const auto code = static_cast<unsigned char>(c);
  return code >= 1 && code <= 32;
}

// Reads one argument starting at `pos` (which is not a separator), advancing `pos`
// past it. Quoted stretches contribute their content without the quotes.
std::string ReadArgument(std::string_view text, size_t& pos) {
  std::string arg;
  while (pos < text.size() && !IsSeparator(text[pos])) {
    if (text[pos] == '"') {
      const size_t close = text.find('"', pos + 1);
      const size_t end = close == std::string_view::npos ? text.size() : close;
      arg.append(text.substr(pos + 1, end - pos - 1));
      pos = close == std::string_view::npos ? text.size() : close + 1;
    } else {
      arg.push_back(text[pos++]);
    }
  }
  return arg;
}

void SkipSeparators(std::string_view text, size_t& pos) {
  while (pos < text.size() && IsSeparator(text[pos])) ++pos;
}

}  // namespace

std::vector<std::string> SplitCommandLine(std::string_view arguments) {
  std::vector<std::string> args;
  size_t pos = 0;
  for (;;) {
    // An empty pair of quotes where an argument would begin gives no argument.
    for (;;) {
      SkipSeparators(arguments, pos);
      if (arguments.substr(pos, 2) != "\"\"") break;
      pos += 2;
    }
    if (pos >= arguments.size()) break;
    args.push_back(ReadArgument(arguments, pos));
  }
  return args;
}

std::string_view SkipProgramName(std::string_view command_line) {
  size_t pos = 0;
  SkipSeparators(command_line, pos);
  ReadArgument(command_line, pos);
  return command_line.substr(pos);
}

const std::string& CommandLine::Arg(size_t i) const {
  static const std::string kEmpty;
  return i < args_.size() ? args_[i] : kEmpty;
}

}  // namespace flashtool
