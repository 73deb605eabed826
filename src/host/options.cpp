#include "host/options.h"

#include <system_error>

namespace flashtool::host {
namespace {

namespace fs = std::filesystem;

void ParseListen(std::string_view text, Options& options) {
  const auto bad = [text](std::string_view why) {
    return UsageError("--listen " + std::string(text) + ": " + std::string(why));
  };
  const size_t colon = text.rfind(':');
  if (colon == std::string_view::npos || colon == 0) {
    throw bad("expected HOST:PORT, for example 127.0.0.1:8080");
  }
  std::string address(text.substr(0, colon));
  if (address.size() >= 2 && address.front() == '[' && address.back() == ']') {
    address = address.substr(1, address.size() - 2);
  }
  if (address.empty()) throw bad("no host before the port");
  const std::string_view port = text.substr(colon + 1);
  if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != port.npos ||
      std::stoi(std::string(port)) > 65535) {
    throw bad("the port must be a number from 0 to 65535");
  }
  options.address = std::move(address);
  options.port = std::stoi(std::string(port));
}

bool HasRuffleScript(const fs::path& folder) {
  std::error_code ec;
  return fs::is_regular_file(folder / kRuffleScript, ec);
}

}  // namespace

Options ParseOptions(std::span<const std::string> args) {
  Options options;
  bool folder_given = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    const auto value = [&]() -> const std::string& {
      if (i + 1 == args.size()) throw UsageError(arg + " needs a value");
      return args[++i];
    };
    if (arg == "--help" || arg == "-h") {
      options.action = Options::Action::kHelp;
      return options;
    } else if (arg == "--version") {
      options.action = Options::Action::kVersion;
      return options;
    } else if (arg == "--listen") {
      ParseListen(value(), options);
    } else if (arg == "--ruffle") {
      options.ruffle = value();
      if (options.ruffle.empty()) throw UsageError("--ruffle needs a folder");
    } else if (arg == "--open") {
      options.open = true;
    } else if (arg == "--exec-name") {
      options.exec.tool_name = value();
      if (options.exec.tool_name.empty()) throw UsageError("--exec-name needs a program name");
    } else if (arg == "--exec-codepage") {
      const std::string& page = value();
      if (page.size() != 4 || page.find_first_not_of("0123456789") != std::string::npos ||
          !IsExecCodePage(std::stoi(page))) {
        throw UsageError("--exec-codepage " + page + ": expected 1250, 1251 or 1252");
      }
      options.exec.code_page = std::stoi(page);
    } else if (arg.size() > 1 && arg.front() == '-') {
      throw UsageError("unknown option " + arg);
    } else if (folder_given) {
      throw UsageError("only one FOLDER (found " + options.folder + " and " + arg + ")");
    } else {
      options.folder = arg;
      folder_given = true;
    }
  }
  if (!folder_given || options.folder.empty()) throw UsageError("no FOLDER to serve");
  return options;
}

std::string HelpText() {
  return std::string(kUsage) +
         "\n"
         "Serves FOLDER over HTTP and runs flashtool's commands on its files for the\n"
         "movies there, which send them as forms to POST /flashtool. The start page\n"
         "lists the .swf files in FOLDER and plays the chosen one with Ruffle.\n"
         "\n"
         "  FOLDER            the folder to serve; command files are taken relative to it\n"
         "  --listen HOST:PORT\n"
         "                    the address to listen on (default 127.0.0.1:8080); port 0\n"
         "                    picks a free one; an IPv6 address goes in brackets, [::1]:8080\n"
         "  --ruffle DIR      the folder of Ruffle's self-hosted web files (the one holding\n"
         "                    ruffle.js), served as /ruffle/; default: the Ruffle that came\n"
         "                    with flashtool-host\n"
         "  --open            open the start page in the default web browser\n"
         "  --exec-name NAME  the program a movie's fscommand(\"exec\", ...) must name for the\n"
         "                    host to carry it out (default flashtool.exe; a folder and\n"
         "                    \".exe\" may be left out, case does not count)\n"
         "  --exec-codepage 1250|1251|1252\n"
         "                    the Windows code page an exec's arguments are converted to\n"
         "                    (default 1252, Western European)\n"
         "  --help            show this help and exit\n"
         "  --version         show the version and exit\n"
         "\n"
         "Ctrl+C stops the host after the requests it is working on.\n"
         "Exit status: 0 after a stop, 1 when it cannot listen, 2 for a wrong command line\n"
         "or a FOLDER that is not there.\n";
}

std::string VersionText() { return std::string("flashtool-host ") + FLASHTOOL_VERSION + "\n"; }

std::string BaseUrl(std::string_view address, int port) {
  const bool v6 = address.find(':') != std::string_view::npos;
  std::string url = "http://";
  if (v6) url += '[';
  url += address;
  if (v6) url += ']';
  url += ':';
  url += std::to_string(port);
  url += '/';
  return url;
}

std::string ListenError(const Options& options, std::string_view reason) {
  std::string url = BaseUrl(options.address, options.port);
  // The address as BaseUrl writes it, without "http://" and the final "/".
  url = url.substr(7, url.size() - 8);
  return "flashtool-host: cannot listen on " + url + ": " + std::string(reason);
}

// A path made from a plain string would read it in the ANSI code page on Windows.
fs::path PathFromUtf8(const std::string& text) {
  return fs::path(std::u8string(text.begin(), text.end()));
}

std::string Utf8FromPath(const fs::path& path) {
  const std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

std::vector<fs::path> RuffleCandidates(const fs::path& program) {
  const fs::path dir = program.parent_path();
#ifdef _WIN32
  return {dir / "ruffle", dir.parent_path() / "ruffle"};
#else
  return {dir / "ruffle", dir.parent_path() / "share" / "flashtool" / "ruffle"};
#endif
}

std::optional<fs::path> FindRuffle(const Options& options, const fs::path& program) {
  if (!options.ruffle.empty()) {
    const fs::path dir = PathFromUtf8(options.ruffle);
    if (!HasRuffleScript(dir)) {
      throw UsageError("--ruffle " + options.ruffle + ": no " + std::string(kRuffleScript) +
                       " there; expected the folder of Ruffle's self-hosted web files, "
                       "the one holding " +
                       std::string(kRuffleScript) + " (in npm: node_modules/@ruffle-rs/ruffle)");
    }
    return dir;
  }
  if (program.empty()) return std::nullopt;
  for (const fs::path& candidate : RuffleCandidates(program)) {
    if (HasRuffleScript(candidate)) return candidate.lexically_normal();
  }
  return std::nullopt;
}

}  // namespace flashtool::host
