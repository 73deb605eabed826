// flashtool-host's command line, its help and version texts, and where it finds
// Ruffle's web files. Portable: the caller supplies the program's own path.
#pragma once

#include <exception>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "exchange/exec_bridge.h"
#include "host/client_limits.h"

namespace flashtool::host {

/// What the command line asks for.
struct Options {
  enum class Action { kServe, kHelp, kVersion };
  Action action = Action::kServe;
  /// The address to listen on, an IP address without brackets for IPv6 ("localhost"
  /// given is 127.0.0.1), and its port (0: any free).
  std::string address = "127.0.0.1";
  int port = 8080;
  /// --allow-host NAME, in order: names besides its own that requests may be
  /// addressed to.
  std::vector<std::string> allowed_hosts;
  /// --trust-proxy ADDRESS, in order: the reverse proxies whose forwarding fields
  /// are believed.
  std::vector<std::string> trusted_proxies;
  /// --client-entries N and --client-connections N: each client's commands a
  /// second and connections at once (0: no limit).
  int client_entries = kClientEntriesPerSecond;
  int client_connections = kClientConnections;
  /// --ruffle DIR as given; empty: Ruffle beside the program (RuffleBeside).
  std::string ruffle;
  /// --open: the start page is opened in the default browser once the host listens.
  bool open = false;
  /// --exec-name and --exec-codepage: what a movie's exec must name, and the code
  /// page its arguments are passed in.
  ExecOptions exec;
  std::string folder;
};

/// A command line the host cannot run; what() is the reason, for one line.
class UsageError : public std::exception {
 public:
  explicit UsageError(std::string reason) : reason_(std::move(reason)) {}
  const char* what() const noexcept override { return reason_.c_str(); }

 private:
  std::string reason_;
};

/// The short form shown with a usage error.
inline constexpr std::string_view kUsage =
    "usage: flashtool-host [--listen HOST:PORT] [--allow-host NAME]... [--trust-proxy ADDRESS]...\n"
    "                      [--client-entries N] [--client-connections N] [--ruffle DIR]\n"
    "                      [--open] [--exec-name NAME] [--exec-codepage 1250|1251|1252]\n"
    "                      FOLDER\n"
    "       flashtool-host --help | --version\n";

/// Parses the arguments after the program name. --help and --version win over
/// everything after them. Throws UsageError for an unknown option, a missing or
/// malformed value, a second FOLDER or none.
///
/// A player's start, where `own_folder` (the folder the program is in) is given,
/// as on Windows: without FOLDER the host serves `own_folder`; with no argument at
/// all (a double click on the program) or a FOLDER alone (a folder dropped onto
/// it) it also opens the start page in the browser.
Options ParseOptions(std::span<const std::string> args, std::string_view own_folder = {});

/// True when the host listening on `address` can be reached from other machines:
/// it then says so at start (NonLoopbackWarning).
bool ListensBeyondLoopback(std::string_view address);

/// The warning printed at start by a host that listens beyond loopback, ending in
/// a newline: who can reach it, and which names it answers to.
std::string NonLoopbackWarning(const Options& options);

/// Every option explained, ending in a newline.
std::string HelpText();

/// "flashtool-host <version>" and a newline.
std::string VersionText();

/// The address the host serves, as a browser takes it: "http://HOST:PORT/" with
/// an IPv6 address in brackets.
std::string BaseUrl(std::string_view address, int port);

/// Why the host cannot serve at the address `options` names, for one line:
/// "flashtool-host: cannot listen on HOST:PORT: <reason>" (IPv6 in brackets). When
/// the address is `in_use`, a second line names the likely cause (a host already
/// running there) and the way out (stopping it, or another port).
std::string ListenError(const Options& options, std::string_view reason, bool in_use = false);

/// A path from UTF-8 text, as arguments arrive on every platform, and back.
std::filesystem::path PathFromUtf8(const std::string& text);
std::string Utf8FromPath(const std::filesystem::path& path);

/// The name of the file Ruffle's web files are recognised by.
inline constexpr std::string_view kRuffleScript = "ruffle.js";

/// The folders, in order, where a host at `program` looks for Ruffle when no
/// --ruffle is given: `ruffle` beside it (the Windows package and the build tree),
/// then ../ruffle (the 64-bit program in its subfolder of the Windows package) on
/// Windows, or ../share/flashtool/ruffle (an installed prefix) elsewhere.
std::vector<std::filesystem::path> RuffleCandidates(const std::filesystem::path& program);

/// The folder Ruffle is served from: --ruffle DIR when given, which must hold
/// ruffle.js (UsageError naming DIR and what it lacks otherwise); else the first of
/// RuffleCandidates that holds ruffle.js; else nothing (the host then serves
/// without Ruffle).
std::optional<std::filesystem::path> FindRuffle(const Options& options,
                                                const std::filesystem::path& program);

}  // namespace flashtool::host
