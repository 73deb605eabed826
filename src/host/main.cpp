// flashtool-host: serves a folder over HTTP and runs the commands that movies send
// as forms (see README, "Playing in a browser with Ruffle").
//
//   flashtool-host [--listen 127.0.0.1:8080] [--ruffle DIR] [--exec-name NAME]
//                  [--exec-codepage 1250|1251|1252] FOLDER
#include <clocale>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <string>
#include <string_view>
#include <system_error>

#include "base/errors.h"
#include "host/server.h"
#include "platform/datetext.h"

namespace {

namespace fs = std::filesystem;

constexpr char kUsage[] =
    "usage: flashtool-host [--listen HOST:PORT] [--ruffle DIR] [--exec-name NAME]\n"
    "                      [--exec-codepage 1250|1251|1252] FOLDER\n";

struct Options {
  std::string host = "127.0.0.1";
  int port = 8080;
  std::string ruffle;
  std::string folder;
  flashtool::host::ExecOptions exec;
};

bool ParseListen(std::string_view text, Options& options) {
  const size_t colon = text.rfind(':');
  if (colon == std::string_view::npos || colon == 0) return false;
  std::string host(text.substr(0, colon));
  if (host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  const std::string port(text.substr(colon + 1));
  if (port.empty() || port.size() > 5 ||
      port.find_first_not_of("0123456789") != std::string::npos) {
    return false;
  }
  options.host = host;
  options.port = std::stoi(port);
  return options.port <= 65535;
}

bool ParseArgs(int argc, char** argv, Options& options) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--listen" && i + 1 < argc) {
      if (!ParseListen(argv[++i], options)) return false;
    } else if (arg == "--ruffle" && i + 1 < argc) {
      options.ruffle = argv[++i];
    } else if (arg == "--exec-name" && i + 1 < argc && *argv[i + 1] != '\0') {
      options.exec.tool_name = argv[++i];
    } else if (arg == "--exec-codepage" && i + 1 < argc) {
      const std::string_view page = argv[++i];
      if (page.size() != 4 || page.find_first_not_of("0123456789") != std::string_view::npos ||
          !flashtool::host::IsExecCodePage(std::stoi(std::string(page)))) {
        return false;
      }
      options.exec.code_page = std::stoi(std::string(page));
    } else if (arg.starts_with("-") || !options.folder.empty()) {
      return false;
    } else {
      options.folder = arg;
    }
  }
  return !options.folder.empty();
}

// The folder held open, and its path as shown; nothing when it is not a folder.
std::unique_ptr<flashtool::Folder> Open(const std::string& name, fs::path& shown) {
  std::error_code ec;
  shown = fs::canonical(name, ec);
  if (ec || !fs::is_directory(shown, ec)) return nullptr;
  try {
    return flashtool::OpenFolder(name);
  } catch (const flashtool::FileError&) {
    return nullptr;
  }
}

}  // namespace

int main(int argc, char** argv) {
  // The date is written in the user's regional format; set once, before any thread.
  std::setlocale(LC_TIME, "");
  Options options;
  if (!ParseArgs(argc, argv, options)) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  fs::path ruffle_path;
  std::unique_ptr<flashtool::Folder> ruffle;
  if (!options.ruffle.empty()) {
    ruffle = Open(options.ruffle, ruffle_path);
    if (!ruffle) {
      std::cerr << "flashtool-host: no folder " << options.ruffle << "\n";
      return 2;
    }
  }
  fs::path root;
  const std::unique_ptr<flashtool::Folder> folder = Open(options.folder, root);
  if (!folder) {
    std::cerr << "flashtool-host: no folder " << options.folder << "\n";
    return 2;
  }

  flashtool::host::HostSetup setup;
  setup.address = options.host;
  setup.port = static_cast<std::uint16_t>(options.port);
  setup.folder = folder.get();
  setup.work_dir = (root / "").string();
  setup.listing = root;
  setup.ruffle = ruffle.get();
  setup.date_text = flashtool::DateText;
  setup.exec = options.exec;
  std::unique_ptr<flashtool::host::Server> server;
  try {
    server = std::make_unique<flashtool::host::Server>(std::move(setup));
  } catch (const std::exception&) {
    std::cerr << "flashtool-host: cannot listen on " << options.host << ":" << options.port << "\n";
    return 1;
  }
  const bool v6 = options.host.find(':') != std::string::npos;
  std::cout << "flashtool-host: serving " << root.string() << " on http://"
            << (v6 ? "[" + options.host + "]" : options.host) << ":" << server->Port() << "/"
            << std::endl;
  server->Run();
  std::cerr << "flashtool-host: stopped\n";
  return 0;
}
