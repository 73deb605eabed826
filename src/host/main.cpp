// flashtool-host: serves a folder over HTTP and runs the commands that movies send
// as forms (see README, "Playing in a browser with Ruffle", and flashtool-host(1)).
//
//   flashtool-host [--listen 127.0.0.1:8080] [--allow-host NAME]... [--ruffle DIR]
//                  [--open] [--exec-name NAME] [--exec-codepage 1250|1251|1252] FOLDER
//
// On Windows a player starts it with a double click (no argument: the folder it is
// in) or by dropping a folder onto it, or a movie (its folder, that movie opened).
#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>
#include <clocale>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <string>
#include <system_error>

#include "base/errors.h"
#include "exchange/form.h"
#include "exchange/paths.h"
#include "host/options.h"
#include "host/server.h"
#include "host/site.h"
#include "platform/datetext.h"
#include "platform/launch.h"

namespace {

namespace fs = std::filesystem;
using flashtool::host::Options;

// The folder held open, and its path as shown; nothing when it is not a folder.
std::unique_ptr<flashtool::Folder> Open(const std::string& name, fs::path& shown) {
  std::error_code ec;
  shown = fs::canonical(flashtool::host::PathFromUtf8(name), ec);
  if (ec || !fs::is_directory(shown, ec)) return nullptr;
  try {
    return flashtool::OpenFolder(flashtool::host::Utf8FromPath(shown));
  } catch (const flashtool::FileError&) {
    return nullptr;
  }
}

// A movie given (dropped onto the program) in place of its folder: the folder is
// served and the movie is the one to open. Returns the movie's name, or nothing.
std::string MovieGiven(std::string& folder) {
  std::error_code ec;
  const fs::path given = flashtool::host::PathFromUtf8(folder);
  const std::string extension = flashtool::host::Utf8FromPath(given.extension());
  if (!flashtool::host::EqualsNoCase(extension, ".swf") || !fs::is_regular_file(given, ec)) {
    return {};
  }
  const fs::path parent = given.parent_path();
  folder = flashtool::host::Utf8FromPath(parent.empty() ? fs::path(".") : parent);
  return flashtool::host::Utf8FromPath(given.filename());
}

// Why the system would not let the host listen, in the system's own words where it
// has them (Boost's own text for a Winsock code is "Unknown error").
std::string ListenReason(const boost::system::system_error& e) {
  if (e.code().category() == boost::system::system_category()) {
    std::string words = flashtool::SystemErrorText(e.code().value());
    if (!words.empty()) return words;
  }
  return e.code().message();
}

// The exit status of a failed start. A window opened for the host alone would close
// with the reason in it before the player could read it: it waits for Enter first.
int Failed(int status) {
  if (flashtool::InOwnConsoleWindow()) {
    std::cerr << "Press Enter to close this window." << std::endl;
    std::cin.get();
  }
  return status;
}

#ifdef _WIN32
constexpr bool kPlayerStart = true;
#else
constexpr bool kPlayerStart = false;
#endif

}  // namespace

int main(int argc, char** argv) {
  // The date is written in the user's regional format; set once, before any thread.
  std::setlocale(LC_TIME, "");
  // Folder names and messages are UTF-8; a Windows console shows them as such.
  const flashtool::Utf8Console console;
  Options options;
  fs::path ruffle_path;
  const fs::path program = flashtool::ProgramPath();
  try {
    options = flashtool::host::ParseOptions(
        flashtool::ProgramArguments(argc, argv),
        kPlayerStart ? flashtool::host::Utf8FromPath(program.parent_path()) : std::string());
    if (options.action != Options::Action::kServe) {
      std::cout << (options.action == Options::Action::kHelp ? flashtool::host::HelpText()
                                                             : flashtool::host::VersionText());
      return 0;
    }
    ruffle_path = flashtool::host::FindRuffle(options, program).value_or("");
  } catch (const flashtool::host::UsageError& e) {
    std::cerr << "flashtool-host: " << e.what() << "\n" << flashtool::host::kUsage;
    return Failed(2);
  }
  std::unique_ptr<flashtool::Folder> ruffle;
  if (!ruffle_path.empty()) {
    ruffle = Open(flashtool::host::Utf8FromPath(ruffle_path), ruffle_path);
    if (!ruffle) {
      std::cerr << "flashtool-host: no folder " << options.ruffle << "\n";
      return Failed(2);
    }
  }
  const std::string movie = MovieGiven(options.folder);
  fs::path root;
  const std::unique_ptr<flashtool::Folder> folder = Open(options.folder, root);
  if (!folder) {
    std::cerr << "flashtool-host: no folder " << options.folder << " to serve\n";
    return Failed(2);
  }

  flashtool::host::HostSetup setup;
  setup.address = options.address;
  setup.port = static_cast<std::uint16_t>(options.port);
  setup.folder = folder.get();
  setup.work_dir = flashtool::host::Utf8FromPath(root / "");
  setup.ruffle = ruffle.get();
  setup.date_text = flashtool::DateText;
  setup.exec = options.exec;
  setup.allowed_hosts = options.allowed_hosts;
  setup.trusted_proxies = options.trusted_proxies;
  setup.client_entries = options.client_entries;
  setup.client_connections = options.client_connections;
  const std::uint64_t descriptors = flashtool::RaiseDescriptorLimit();
  setup.max_connections = flashtool::host::ConnectionCap(descriptors);
  const size_t setup_cap = setup.max_connections;
  std::unique_ptr<flashtool::host::Server> server;
  try {
    server = std::make_unique<flashtool::host::Server>(std::move(setup));
  } catch (const boost::system::system_error& e) {
    std::cerr << flashtool::host::ListenError(options, ListenReason(e),
                                              e.code() == boost::asio::error::address_in_use)
              << "\n";
    return Failed(1);
  }
  options.port = server->Port();
  const std::string url = flashtool::host::BaseUrl(options.address, options.port);
  std::cout << "flashtool-host: serving " << flashtool::host::Utf8FromPath(root) << " on " << url
            << std::endl;
  std::cout << "flashtool-host: "
            << (ruffle ? "Ruffle from " + flashtool::host::Utf8FromPath(ruffle_path)
                       : std::string("no Ruffle (see --help: --ruffle DIR)"))
            << "; Ctrl+C stops the host" << std::endl;
  if (descriptors != 0) {
    std::cout << "flashtool-host: up to " << setup_cap << " connections at once (" << descriptors
              << " file descriptors)" << std::endl;
  }
  if (flashtool::host::ListensBeyondLoopback(options.address)) {
    std::cerr << flashtool::host::NonLoopbackWarning(options) << std::flush;
  }
  if (options.open) {
    const std::string page = movie.empty()
                                 ? url
                                 : url + std::string(flashtool::host::kStartPagePath.substr(1)) +
                                       "?movie=" + flashtool::host::UrlEncode(movie);
    const auto report = [page](const std::string& why) {
      std::cerr << "flashtool-host: cannot open " + page + " in a browser (" + why +
                       "); open it yourself\n";
    };
    const std::string why = flashtool::OpenInBrowser(page, report);
    if (!why.empty()) report(why);
  }
  server->Run();
  std::cerr << "flashtool-host: stopped\n";
  return 0;
}
