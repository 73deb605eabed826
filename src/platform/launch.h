// The running program's own file and arguments, and handing an address to the
// desktop's browser.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace flashtool {

/// The running program's executable file; empty when the system cannot say.
std::filesystem::path ProgramPath();

/// The arguments after the program's name, as UTF-8: argv as given on POSIX; on
/// Windows the wide command line split as the system splits it, so any folder name
/// works whatever the ANSI code page holds.
std::vector<std::string> ProgramArguments(int argc, char** argv);

/// Opens `url` in the user's default web browser (POSIX: xdg-open; Windows: the
/// shell) without waiting for the browser. Returns an empty string when it was
/// handed over, else why not. On POSIX, where xdg-open only later reports that it
/// found no browser, `on_late_failure` is then called once, from another thread,
/// with the reason.
std::string OpenInBrowser(const std::string& url,
                          std::function<void(const std::string&)> on_late_failure);

}  // namespace flashtool
