// Fuzz target: command-line splitting. The input is a whole command line; the
// arguments after the program name must come back unchanged when each is written
// in double quotes, and the rest after the program name must be a tail of the line.
#include "base/cmdline.h"

#include "fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view line(reinterpret_cast<const char*>(data), size);

  const std::string_view rest = flashtool::SkipProgramName(line);
  FUZZ_CHECK(rest.data() + rest.size() == line.data() + line.size());
  FUZZ_CHECK(rest.empty() || static_cast<unsigned char>(rest[0]) <= 32);

  const std::vector<std::string> args = flashtool::SplitCommandLine(rest);
  std::vector<std::string> nonempty;
  std::string quoted;
  for (const std::string& arg : args) {
    FUZZ_CHECK(arg.find('"') == std::string::npos);  // quotes are never part of an argument
    if (arg.empty()) continue;  // an empty argument cannot be written: "" is skipped
    nonempty.push_back(arg);
    quoted += " \"" + arg + "\"";
  }
  FUZZ_CHECK(flashtool::SplitCommandLine(quoted) == nonempty);
  return 0;
}
