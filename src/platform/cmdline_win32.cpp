#include <windows.h>

#include "platform/cmdline.h"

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

}  // namespace

// argc and argv are the C run-time's own split, which knows escapes with "\";
// the tool's arguments follow the plain rule of SplitCommandLine instead.
CommandLine ProcessCommandLine(int, char**) {
  std::vector<std::string> args;
  args.push_back(ModuleFileName());
  for (std::string& arg : SplitCommandLine(SkipProgramName(GetCommandLineA()))) {
    args.push_back(std::move(arg));
  }
  return CommandLine(std::move(args));
}

}  // namespace flashtool
