/*
 * Builds the argument list with the executable's path in front, asking the system first and
 * falling back on argv[0].
 */
#include <unistd.h>

#include <climits>
#include <cstdlib>

#include "platform/cmdline.h"

namespace flashtool {
namespace {

std::string ExecutablePath(const char* argv0) {
  std::string path(PATH_MAX, '\0');
  const ssize_t n = ::readlink("/proc/self/exe", path.data(), path.size());
  // readlink adds no NUL and cuts silently, so a completely filled buffer counts as failure.
  if (n > 0 && static_cast<size_t>(n) < path.size()) {
    path.resize(static_cast<size_t>(n));
    return path;
  }
  if (argv0 == nullptr) return {};
  if (char* resolved = ::realpath(argv0, nullptr)) {
    std::string result = resolved;
    std::free(resolved);
    return result;
  }
  return argv0;
}

}  // namespace

CommandLine ProcessCommandLine(int argc, char** argv) {
  std::vector<std::string> args;
  // Pushed even when argc is 0, keeping later indexes equal to argv's.
  args.push_back(ExecutablePath(argc > 0 ? argv[0] : nullptr));
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  return CommandLine(std::move(args));
}

}  // namespace flashtool
