/*
 * Turns the command line into Options and builds the texts the host prints about them.
 * ParseOptions walks the arguments once, leaving addresses and host names to ParseListen and
 * AllowedHost; a bad value is thrown as UsageError, which main prints with the usage text.
 * FindRuffle then works from the finished Options. The warning and the listen error both cut their
 * address out of what BaseUrl returns, so its shape matters to them.
 */
#include "host/options.h"

#include <algorithm>
#include <boost/asio/ip/address.hpp>
#include <system_error>

#include "exchange/paths.h"
#include "host/request_gate.h"

namespace flashtool::host {
namespace {

namespace fs = std::filesystem;

// Writes to options only after both halves have passed, so a throw leaves the earlier address and
// port in place. "[::1]:0" gives the address "::1" and port 0.
void ParseListen(std::string_view text, Options& options) {
  const auto bad = [text](std::string_view why) {
    return UsageError("--listen " + std::string(text) + ": " + std::string(why));
  };
  // The last colon is the one before the port, as an IPv6 address has colons of its own:
  // "[::1]:8080" splits at index 5 into "[::1]" and "8080".
  const size_t colon = text.rfind(':');
  if (colon == std::string_view::npos || colon == 0) {
    throw bad("expected HOST:PORT, for example 127.0.0.1:8080");
  }
  std::string address(text.substr(0, colon));
  if (address.size() >= 2 && address.front() == '[' && address.back() == ']') {
    address = address.substr(1, address.size() - 2);
  }
  // Reached by "[]:8080", whose host is empty only once the brackets are gone.
  if (address.empty()) throw bad("no host before the port");
  const std::string_view port = text.substr(colon + 1);
  // The order matters: stoi runs only on one to five digits, so it can neither throw nor overflow.
  // "70000" gets as far as the range test and is refused there; a sign or a space is refused
  // before it.
  if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != port.npos ||
      std::stoi(std::string(port)) > 65535) {
    throw bad("the port must be a number from 0 to 65535");
  }
  if (EqualsNoCase(address, "localhost")) {
    // Listening takes an address, and the name stands for the loopback one.
    address = "127.0.0.1";
  } else {
    boost::system::error_code ec;
    // Only the error code is used; the address is stored as it was typed, without brackets.
    boost::asio::ip::make_address(address, ec);
    if (ec) throw bad("HOST must be an IP address or localhost");
  }
  options.address = std::move(address);
  options.port = std::stoi(std::string(port));
}

// A name for --allow-host: a host name or an IP address, without port.
std::string AllowedHost(const std::string& given) {
  std::string name = given;
  if (name.size() >= 2 && name.front() == '[' && name.back() == ']') {
    name = name.substr(1, name.size() - 2);
  }
  // Exactly one colon means a port was added, as in "game.example:8080"; a plain name has none and
  // an IPv6 address at least two. "[::1]:80" does not end in a bracket, so it keeps its brackets
  // and is refused for them.
  if (name.empty() || name.find_first_of("/[]@ \t") != std::string::npos ||
      std::count(name.begin(), name.end(), ':') == 1) {
    throw UsageError("--allow-host " + given +
                     ": expected a host name or IP address without port, for example "
                     "game.example");
  }
  return name;
}

// With the error_code overload, a folder that is missing or cannot be examined counts as having no
// script instead of throwing.
bool HasRuffleScript(const fs::path& folder) {
  std::error_code ec;
  return fs::is_regular_file(folder / kRuffleScript, ec);
}

}  // namespace

// An empty own_folder means there is no folder to fall back on: FOLDER is then required, and the
// browser opens only with --open. When a single-valued option is repeated the last one holds,
// while --allow-host and --trust-proxy add to their lists.
Options ParseOptions(std::span<const std::string> args, std::string_view own_folder) {
  Options options;
  // A double click passes no argument, a folder dropped onto the program that alone.
  options.open =
      !own_folder.empty() && (args.empty() || (args.size() == 1 && !args[0].starts_with("-")));
  bool folder_given = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // Moves i onto the value, so the loop's own step then goes past it. The next argument is taken
    // whatever it looks like, even with a leading dash. The reference points into args and stays
    // valid as i moves on.
    const auto value = [&]() -> const std::string& {
      if (i + 1 == args.size()) throw UsageError(arg + " needs a value");
      return args[++i];
    };
    if (arg == "--help" || arg == "-h") {
      options.action = Options::Action::kHelp;
      // Returns before the later arguments and the FOLDER check, so --help works without a folder;
      // a mistake to its left is still reported first.
      return options;
    } else if (arg == "--version") {
      options.action = Options::Action::kVersion;
      return options;
    } else if (arg == "--listen") {
      ParseListen(value(), options);
    } else if (arg == "--allow-host") {
      options.allowed_hosts.push_back(AllowedHost(value()));
    } else if (arg == "--trust-proxy") {
      const std::string& address = value();
      boost::system::error_code ec;
      const auto parsed = boost::asio::ip::make_address(address, ec);
      if (ec) {
        throw UsageError("--trust-proxy " + address +
                         ": expected the IP address the proxy connects from, for example "
                         "127.0.0.1");
      }
      // Stored as the library writes it, not as typed, so different spellings of one IPv6 address
      // end up as the same text: "0:0:0:0:0:0:0:1" becomes "::1".
      options.trusted_proxies.push_back(parsed.to_string());
    } else if (arg == "--client-entries" || arg == "--client-connections") {
      const std::string& number = value();
      // At most six digits, so the largest value is 999999 and stoi cannot overflow; a minus sign
      // is refused as a non-digit.
      if (number.empty() || number.size() > 6 ||
          number.find_first_not_of("0123456789") != std::string::npos) {
        throw UsageError(arg + " " + number + ": expected a number (0: no limit)");
      }
      (arg == "--client-entries" ? options.client_entries : options.client_connections) =
          std::stoi(number);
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
      // The length and digit tests come first because stoi would throw its own exception, not a
      // UsageError, on text such as "utf8".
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
      // A lone "-" and an empty argument also land here, as the option test above needs more than
      // one character; the empty one is refused after the loop.
      options.folder = arg;
      folder_given = true;
    }
  }
  // Steps in only when no FOLDER was given at all. An explicit empty one is not replaced by the
  // program's folder but reported below.
  if (!folder_given && !own_folder.empty()) {
    options.folder = own_folder;
    folder_given = true;
  }
  if (!folder_given || options.folder.empty()) throw UsageError("no FOLDER to serve");
  return options;
}

// Defaults, limits and exit statuses are spelled out in the text, so a change to any of them in
// the code needs the same change here. The literals form one run joined by the compiler, with the
// Windows paragraph in the middle: lines added there take no operator or semicolon.
std::string HelpText() {
  return std::string(kUsage) +
         "\n"
         "Serves FOLDER over HTTP and runs flashtool's commands on its files for the\n"
         "movies there, which send them as forms to POST /flashtool. The start page,\n"
         "at /flashtool/ (and at / when FOLDER has no index.html), lists the .swf files\n"
         "in FOLDER; /flashtool/?movie=NAME plays the movie NAME with Ruffle.\n"
         "\n"
         "  FOLDER            the folder to serve; command files are taken relative to it\n"
         "  --listen HOST:PORT\n"
         "                    the address to listen on (default 127.0.0.1:8080): an IP\n"
         "                    address or localhost; port 0 picks a free one; an IPv6\n"
         "                    address goes in brackets, [::1]:8080. Any other address than\n"
         "                    a loopback one lets other machines in: the host warns, and\n"
         "                    answers only requests addressed to localhost, the IP address\n"
         "                    they reached, or a NAME given with --allow-host\n"
         "  --allow-host NAME another name (or IP address) requests may be addressed to,\n"
         "                    for example one this machine has on the network; may be\n"
         "                    given more than once\n"
         "  --trust-proxy ADDRESS\n"
         "                    a reverse proxy in front of the host, by the IP address it\n"
         "                    connects from: only its X-Forwarded-For and Forwarded fields\n"
         "                    name the client (for the log and the limits), and its\n"
         "                    X-Forwarded-Host and X-Forwarded-Proto the address the Host\n"
         "                    and Origin rules judge; from others these fields are\n"
         "                    ignored (the proxy must set or clear both X-Forwarded-For\n"
         "                    and Forwarded); may be given more than once\n"
         "  --client-entries N\n"
         "                    the commands a client may send a second, with bursts of\n"
         "                    up to three seconds' worth (default 10; 0: no limit); more\n"
         "                    are answered 429 with Retry-After and run nothing\n"
         "  --client-connections N\n"
         "                    the connections a client may hold open at once (default\n"
         "                    32; 0: no limit); through a trusted proxy, its requests in\n"
         "                    progress. Both limits count by the client's address and\n"
         "                    hold back no client on loopback that comes directly\n"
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
#ifdef _WIN32
         "Without FOLDER it serves the folder flashtool-host.exe is in. Started with no\n"
         "argument (a double click) or with a FOLDER alone (a folder dropped onto it), it\n"
         "opens the start page in the default web browser. A .swf given as FOLDER (a\n"
         "movie dropped onto it) serves the movie's folder and opens that movie.\n"
#endif
         "Ctrl+C stops the host after the requests it is working on.\n"
         "Exit status: 0 after a stop, 1 when it cannot listen, 2 for a wrong command line\n"
         "or a FOLDER that is not there.\n";
}

bool ListensBeyondLoopback(std::string_view address) { return !IsLoopbackName(address); }

std::string NonLoopbackWarning(const Options& options) {
  std::string names;
  for (const std::string& name : options.allowed_hosts) names += ", " + name;
  std::string url = BaseUrl(options.address, options.port);
  return "flashtool-host: warning: listening on " + url.substr(7, url.size() - 8) +
         ", other machines can reach the host, read the files in its folder and run "
         "commands on its lists; it answers only requests addressed to localhost, the IP "
         "address they reached" +
         (names.empty() ? std::string(" or a name given with --allow-host NAME")
                        : " or" + names.substr(1)) +
         "\n";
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

std::string ListenError(const Options& options, std::string_view reason, bool in_use) {
  const std::string url = BaseUrl(options.address, options.port);
  // The address as BaseUrl writes it, without "http://" and the final "/".
  const std::string where = url.substr(7, url.size() - 8);
  std::string text = "flashtool-host: cannot listen on " + where + ": " + std::string(reason);
  if (in_use) {
    // Suggests the next port up, 8081 after 8080; 65535 has none above it, so 8080 is offered
    // instead.
    const int other = options.port < 65535 ? options.port + 1 : 8080;
    // Keeps an IPv6 host's brackets, so the suggested "--listen [::1]:8081" is in the form
    // ParseListen takes.
    const std::string host = where.substr(0, where.rfind(':'));
    text += "\nflashtool-host: another flashtool-host may be running at " + url +
            " already (stop it with Ctrl+C in its window), or start this one on another port: "
            "--listen " +
            host + ":" + std::to_string(other);
  }
  return text;
}

// A path made from a plain string would read it in the ANSI code page on Windows.
fs::path PathFromUtf8(const std::string& text) {
  return fs::path(std::u8string(text.begin(), text.end()));
}

// The reverse of PathFromUtf8: the UTF-8 bytes are copied one for one, changing only the character
// type.
std::string Utf8FromPath(const fs::path& path) {
  const std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

// Listed in order of preference, as FindRuffle takes the first that has the script. Outside
// Windows, /usr/local/bin/flashtool-host gives /usr/local/bin/ruffle, then
// /usr/local/share/flashtool/ruffle.
std::vector<fs::path> RuffleCandidates(const fs::path& program) {
  const fs::path dir = program.parent_path();
#ifdef _WIN32
  return {dir / "ruffle", dir.parent_path() / "ruffle"};
#else
  return {dir / "ruffle", dir.parent_path() / "share" / "flashtool" / "ruffle"};
#endif
}

// A folder named with --ruffle is used or refused, never swapped for a default one. Finding no
// default is no error: the result is empty, and main goes on without Ruffle.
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
  // An empty program path would make the first candidate a bare "ruffle", looked up in whatever
  // the current directory is.
  if (program.empty()) return std::nullopt;
  for (const fs::path& candidate : RuffleCandidates(program)) {
    // Tidied as text only, without resolving links; main does that when it opens the folder.
    if (HasRuffleScript(candidate)) return candidate.lexically_normal();
  }
  return std::nullopt;
}

}  // namespace flashtool::host
