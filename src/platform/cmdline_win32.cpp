#include <windows.h>

#include "platform/cmdline.h"
#include "platform/win32_text.h"

namespace flashtool {
namespace {

std::string ModuleFileName() {
  std::string path(MAX_PATH, '\0');
  // A path that does not fit is cut and fills the buffer; grow until it fits,
  // up to the longest path the system has.
  while (path.size() <= 65536) {
    const DWORD n = GetModuleFileNameA(nullptr, path.data(), static_cast<DWORD>(path.size()));
    if (n == 0) return {};
    if (n < path.size()) {
      path.resize(n);
      return path;
    }
    path.resize(path.size() * 2);
  }
  return {};
}

// The index of the file name among the arguments (0 is the program).
constexpr size_t kFileArg = 2;

}  // namespace

// argc and argv are the C run-time's own split, which knows escapes with "\";
// the tool's arguments follow the plain rule of SplitCommandLine instead.
//
// The wide command line is what the caller wrote. The file name is a path and is
// kept as UTF-8, so that a name the ANSI code page cannot hold still names its
// file. Names, points and values become the ANSI code page bytes that lists and
// movies have always held, converted as the system converts the ANSI command
// line. The split is made once, on the wide line: the ANSI line can hold quotes
// and blanks that the caller did not write, where a character has no exact
// counterpart in the code page.
CommandLine ProcessCommandLine(int, char**) {
  std::vector<std::string> args;
  args.push_back(ModuleFileName());
  const std::string line = Narrow(CP_UTF8, GetCommandLineW());
  for (std::string& arg : SplitCommandLine(SkipProgramName(line))) {
    args.push_back(args.size() == kFileArg ? std::move(arg) : Narrow(CP_ACP, Widen(CP_UTF8, arg)));
  }
  return CommandLine(std::move(args));
}

}  // namespace flashtool
