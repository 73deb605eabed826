// Command-line text: how a Windows command line splits into arguments, and the
// arguments of one run (0 is the program's own path, 1 and up the command's).
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace flashtool {

/// Splits the arguments part of a Windows command line (everything after the
/// program name). Arguments are separated by runs of codes 1 to 32; a double quote
/// starts a quoted stretch running to the next double quote or the end, which may
/// hold blanks; the quotes are not part of the argument; an empty pair standing
/// where an argument would begin is skipped. There is no escape character.
std::vector<std::string> SplitCommandLine(std::string_view arguments);

/// Returns the part of a full Windows command line after the program name, which is
/// taken by the same rules as an argument.
std::string_view SkipProgramName(std::string_view command_line);

class CommandLine {
 public:
  explicit CommandLine(std::vector<std::string> args) : args_(std::move(args)) {}

  /// Argument i; an argument that is not there reads as the empty text.
  const std::string& Arg(size_t i) const;
  /// Whether argument i was given at all (it may still be empty).
  bool Has(size_t i) const { return i < args_.size(); }

 private:
  std::vector<std::string> args_;
};

}  // namespace flashtool
