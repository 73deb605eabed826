// The running program's own file and arguments, a request to stop it, handing an
// address to the desktop's browser, and the system's words for its error codes.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace flashtool {

/// The running program's executable file; empty when the system cannot say.
std::filesystem::path ProgramPath();

/// The arguments after the program's name, as UTF-8: argv as given on POSIX; on
/// Windows the wide command line split as the system splits it, so any folder name
/// works whatever the ANSI code page holds.
std::vector<std::string> ProgramArguments(int argc, char** argv);

/// While it lives, a request to stop the process (POSIX: SIGINT, SIGTERM, or SIGHUP
/// unless it is ignored as under nohup; Windows: Ctrl+C, and the console window's
/// closing, the user's logging off or the system's shutting down) calls `on_stop`
/// instead of ending it, from a thread of its own, once per request. On Windows a
/// close, logoff or shutdown ends the process once that thread returns: it returns
/// only when this object is destroyed, or after kCloseWaitMs, within the time the
/// system allows. On POSIX the signals are held back from the thread that makes it and from
/// every thread started after, so that none lands where nobody waits for it; the
/// thread's own mask comes back when it ends.
class StopRequests {
 public:
  /// How long a closing console waits for the program to finish (Windows gives
  /// 5 seconds before it ends the process).
  static constexpr int kCloseWaitMs = 4500;

  explicit StopRequests(std::function<void()> on_stop);
  ~StopRequests();
  StopRequests(const StopRequests&) = delete;
  StopRequests& operator=(const StopRequests&) = delete;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

/// While it lives, the UTF-8 text the program writes shows as such in the console
/// window it runs in: on Windows the console's output code page is UTF-8 until it
/// ends, then what it was (a console left in another code page would garble the
/// next program's text). Nothing to do on POSIX, whose terminals take UTF-8.
class Utf8Console {
 public:
  Utf8Console();
  ~Utf8Console();
  Utf8Console(const Utf8Console&) = delete;
  Utf8Console& operator=(const Utf8Console&) = delete;

 private:
  [[maybe_unused]] unsigned previous_ = 0;  // the code page to set back (Windows)
};

/// Opens `url` in the user's default web browser (POSIX: xdg-open; Windows: the
/// shell) without waiting for the browser. Returns an empty string when it was
/// handed over, else why not. On POSIX, where xdg-open only later reports that it
/// found no browser, `on_late_failure` is then called once, from another thread,
/// with the reason.
std::string OpenInBrowser(const std::string& url,
                          std::function<void(const std::string&)> on_late_failure);

/// True when the program has a console window made for it alone, which closes the
/// moment it ends: on Windows, a console program started from Explorer (a double
/// click, a file dropped onto it) rather than from a command prompt. Never on POSIX.
bool InOwnConsoleWindow();

/// The system's own words for the error `code` it reported (POSIX: an errno value;
/// Windows: a system or Winsock error code, in the user's language), without a
/// final line break; empty when the system has none.
std::string SystemErrorText(int code);

/// Raises the limit on the process's open file descriptors as far as the system
/// lets it (POSIX: the soft limit to the hard one) and returns the limit in force;
/// 0 where there is no such limit to read (Windows).
std::uint64_t RaiseDescriptorLimit();

}  // namespace flashtool
