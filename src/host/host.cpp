#include "host/host.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <system_error>

#include "base/errors.h"
#include "base/inttext.h"
#include "commands/commands.h"
#include "commands/messages.h"
#include "host/exec_bridge.h"
#include "platform/datetext.h"
#include "platform/files.h"

namespace flashtool::host {
namespace fs = std::filesystem;

namespace {

std::string FormDecode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '+') {
      out.push_back(' ');
    } else if (text[i] == '%' && i + 2 < text.size() && HexDigit(text[i + 1]) >= 0 &&
               HexDigit(text[i + 2]) >= 0) {
      out.push_back(static_cast<char>(HexDigit(text[i + 1]) * 16 + HexDigit(text[i + 2])));
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool EqualsNoCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                            [](char x, char y) { return Lower(x) == Lower(y); });
}

bool EndsWithTxt(std::string_view name) {
  return name.size() > 4 && EqualsNoCase(name.substr(name.size() - 4), ".txt");
}

// Splits a relative name at "/" and "\" (both separate folders for the command
// line too) and refuses empty, "." and ".." parts.
std::optional<fs::path> RelativePath(std::string_view name) {
  if (name.empty() || name.find('\0') != std::string_view::npos ||
      name.find(':') != std::string_view::npos) {
    return std::nullopt;
  }
  fs::path path;
  size_t start = 0;
  for (;;) {
    const size_t end = name.find_first_of("/\\", start);
    const std::string_view part = name.substr(start, end - start);
    if (part.empty() || part == "." || part == "..") return std::nullopt;
    path /= fs::path(std::string(part));
    if (end == std::string_view::npos) return path;
    start = end + 1;
  }
}

bool Inside(const fs::path& root, const fs::path& resolved) {
  const fs::path relative = resolved.lexically_relative(root);
  return !relative.empty() && *relative.begin() != ".." && relative != ".";
}

// The answer of a command that failed: the error code and the box text.
Answer Failure(int code, std::string_view text) {
  Answer answer;
  answer.body = "&ok=0&error=" + std::to_string(code) + "&message=" + UrlEncode(text);
  return answer;
}

Answer BadRequest(std::string reason) {
  Answer answer;
  answer.status = 400;
  answer.body = std::move(reason) + "\n";
  return answer;
}

// The host's requests for one file take turns here before the command takes the
// file's lock, so that they wait for each other without polling: the disk's lock
// is then free the moment a save ends. A request waits at most kLockWaitMs here,
// as a command waits for the lock, and gets error 32 after that.
// Lets at most `limit` commands run at once, in the order they came. Saves in one
// folder contend for the folder and the journal: a few at a time get more done than
// all at once, and first come, first served keeps any one request from waiting long.
class Gate {
 public:
  explicit Gate(int limit) : limit_(limit) {}

  class Pass {
   public:
    explicit Pass(Gate& gate) : gate_(gate) { gate_.Enter(); }
    Pass(const Pass&) = delete;
    Pass& operator=(const Pass&) = delete;
    ~Pass() { gate_.Leave(); }

   private:
    Gate& gate_;
  };

 private:
  void Enter() {
    std::unique_lock lock(mutex_);
    const uint64_t ticket = next_ticket_++;
    turn_.wait(lock, [&] { return ticket == admitted_ && running_ < limit_; });
    ++admitted_;
    ++running_;
    turn_.notify_all();  // the next ticket may fit as well
  }

  void Leave() {
    const std::lock_guard lock(mutex_);
    --running_;
    turn_.notify_all();
  }

  const int limit_;
  std::mutex mutex_;
  std::condition_variable turn_;
  uint64_t next_ticket_ = 0;
  uint64_t admitted_ = 0;
  int running_ = 0;
};

class FileTurns {
 public:
  class Turn {
   public:
    Turn(FileTurns& turns, std::string key) : turns_(turns), key_(std::move(key)) {}
    Turn(const Turn&) = delete;
    Turn& operator=(const Turn&) = delete;
    ~Turn() { turns_.Release(key_); }

   private:
    FileTurns& turns_;
    std::string key_;
  };

  /// Waits for the turn on `key`; nothing when it did not come within kLockWaitMs.
  std::optional<Turn> Take(const std::string& key) {
    std::unique_lock lock(mutex_);
    File& file = files_[key];
    ++file.users;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kLockWaitMs);
    if (!file.released.wait_until(lock, deadline, [&file] { return !file.busy; })) {
      Leave(key, file);
      return std::nullopt;
    }
    file.busy = true;
    return std::optional<Turn>(std::in_place, *this, key);
  }

 private:
  struct File {
    int users = 0;
    bool busy = false;
    std::condition_variable released;
  };

  void Release(const std::string& key) {
    std::lock_guard lock(mutex_);
    File& file = files_[key];
    file.busy = false;
    file.released.notify_one();
    Leave(key, file);
  }

  // Forgets a file nobody waits for, so the map holds only files in use.
  void Leave(const std::string& key, File& file) {
    if (--file.users == 0) files_.erase(key);
  }

  std::mutex mutex_;
  std::map<std::string, File> files_;
};

}  // namespace

std::vector<std::pair<std::string, std::string>> DecodeForm(std::string_view body) {
  std::vector<std::pair<std::string, std::string>> fields;
  size_t start = 0;
  while (start <= body.size()) {
    size_t end = body.find('&', start);
    if (end == std::string_view::npos) end = body.size();
    const std::string_view piece = body.substr(start, end - start);
    if (!piece.empty()) {
      const size_t eq = piece.find('=');
      if (eq == std::string_view::npos) {
        fields.emplace_back(FormDecode(piece), std::string());
      } else {
        fields.emplace_back(FormDecode(piece.substr(0, eq)), FormDecode(piece.substr(eq + 1)));
      }
    }
    start = end + 1;
  }
  return fields;
}

std::string UrlEncode(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char c : bytes) {
    const auto b = static_cast<unsigned char>(c);
    if ((b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || (b >= '0' && b <= '9') || b == '-' ||
        b == '_' || b == '.' || b == '~') {
      out.push_back(c);
    } else {
      out.push_back('%');
      out.push_back(kHex[b >> 4]);
      out.push_back(kHex[b & 15]);
    }
  }
  return out;
}

std::optional<fs::path> AllowedListFile(const fs::path& root, std::string_view file) {
  if (file.size() > kMaxFileName || !EndsWithTxt(file)) return std::nullopt;
  const std::optional<fs::path> relative = RelativePath(file);
  if (!relative) return std::nullopt;
  const fs::path target = root / *relative;
  std::error_code ec;
  const fs::file_status link = fs::symlink_status(target, ec);
  if (ec && ec != std::errc::no_such_file_or_directory) return std::nullopt;
  if (fs::exists(link)) {
    // An existing file, or a symlink to one: the file it leads to is the one saved.
    const fs::path resolved = fs::canonical(target, ec);
    if (ec || !Inside(root, resolved) || !fs::is_regular_file(resolved, ec) ||
        !EndsWithTxt(resolved.filename().string())) {
      return std::nullopt;
    }
    return resolved;
  }
  // A new file: the folders on its way must not lead outside.
  const fs::path resolved = fs::weakly_canonical(target, ec);
  if (ec || !Inside(root, resolved)) return std::nullopt;
  return resolved;
}

std::optional<fs::path> ServedFile(const fs::path& root, std::string_view url_path) {
  if (url_path.empty() || url_path.front() != '/') return std::nullopt;
  url_path.remove_prefix(1);
  // A "\" would separate folders on Windows; in a URL it is refused everywhere.
  if (url_path.find('\\') != std::string_view::npos) return std::nullopt;
  const std::optional<fs::path> relative = RelativePath(url_path);
  if (!relative) return std::nullopt;
  std::error_code ec;
  const fs::path resolved = fs::canonical(root / *relative, ec);
  if (ec || !Inside(root, resolved) || !fs::is_regular_file(resolved, ec)) return std::nullopt;
  return resolved;
}

std::string_view ContentType(const fs::path& file) {
  static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
      {".swf", "application/x-shockwave-flash"},
      {".txt", "text/plain"},
      {".wasm", "application/wasm"},
      {".js", "text/javascript"},
      {".html", "text/html; charset=utf-8"},
      {".htm", "text/html; charset=utf-8"},
      {".json", "application/json"},
  };
  const std::string extension = file.extension().string();
  for (const auto& [suffix, type] : kTypes) {
    if (EqualsNoCase(extension, suffix)) return type;
  }
  return "application/octet-stream";
}

bool SameOrigin(std::string_view origin, std::string_view referer, std::string_view host) {
  const std::string own = "http://" + std::string(host);
  if (!origin.empty() && (host.empty() || !EqualsNoCase(origin, own))) return false;
  if (!referer.empty()) {
    // The origin of a referer is its scheme and authority, up to the path.
    const size_t scheme = referer.find("://");
    const size_t path =
        scheme == std::string_view::npos ? std::string_view::npos : referer.find('/', scheme + 3);
    const std::string_view referer_origin = referer.substr(0, path);
    if (host.empty() || !EqualsNoCase(referer_origin, own)) return false;
  }
  return true;
}

bool IsLoopbackName(std::string_view host) {
  // Without the port: "[::1]:8080", "::1", "localhost:8080", "127.0.0.1".
  if (host.starts_with("[")) {
    host = host.substr(1, host.find(']') == std::string_view::npos ? 0 : host.find(']') - 1);
  } else if (std::count(host.begin(), host.end(), ':') == 1) {
    host = host.substr(0, host.find(':'));
  }
  if (EqualsNoCase(host, "localhost") || host == "::1") return true;
  // 127.0.0.0/8 in dotted decimal.
  int parts = 0;
  size_t start = 0;
  for (;;) {
    const size_t dot = host.find('.', start);
    const std::string_view part = host.substr(start, dot - start);
    if (part.empty() || part.size() > 3 ||
        part.find_first_not_of("0123456789") != std::string_view::npos ||
        std::stoi(std::string(part)) > 255 || (parts == 0 && part != "127")) {
      return false;
    }
    ++parts;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return parts == 4;
}

Answer CommandAnswer(std::string_view body, const Folder& folder) {
  const auto form = DecodeForm(body);
  auto field = [&form](std::string_view name) -> const std::string* {
    for (const auto& [key, value] : form) {
      if (key == name) return &value;
    }
    return nullptr;
  };
  const std::string* word = field("command");
  if (word == nullptr) return BadRequest("missing field: command");
  const Command* command = FindCommand(*word);
  if (command == nullptr) return BadRequest("unknown command word");
  const std::string* file = field("file");
  if (file == nullptr) return BadRequest("missing field: file");
  Request request{.command = *word, .file = *file, .data = {}};
  for (size_t i = 0; i < command->fields.size(); ++i) {
    const std::string* value = field(command->fields[i]);
    if (value == nullptr) {
      if (i < command->required_fields) {
        return BadRequest("missing field: " + std::string(command->fields[i]));
      }
      break;  // the rest is left out, as on a shorter command line
    }
    request.data.push_back(*value);
  }

  const std::optional<fs::path> resolved = AllowedListFile(folder.root, *file);
  if (!resolved) {
    return Failure(kErrorAccessDenied, ErrorBoxText(ErrorMessage(FileError(kErrorAccessDenied))));
  }
  Services services{.files = DiskFileSystem(), .date_text = DateText, .work_dir = folder.work_dir};
  // Two names of one file (through a symlink) share its turn.
  static FileTurns turns;
  Outcome outcome;
  {
    const std::optional<FileTurns::Turn> turn = turns.Take(resolved->string());
    if (!turn) {
      const FileError busy(kErrorSharingViolation);
      return Failure(busy.code(), ErrorBoxText(ErrorMessage(busy)));
    }
    static Gate gate(kCommandsAtOnce);
    const Gate::Pass pass(gate);
    outcome = RunCommand(request, services);
  }
  switch (outcome.kind) {
    case Outcome::Kind::kDone:
      try {
        // Saves replace the file in one step, so this is one whole version of it:
        // the one this command wrote, or a later one.
        Answer answer;
        answer.body = services.files.ReadFile(NativeFileName(*file));
        return answer;
      } catch (const FileError& error) {
        return Failure(error.code(), ErrorBoxText(ErrorMessage(error)));
      }
    case Outcome::Kind::kFileNotFound:
      return Failure(kErrorFileNotFound, outcome.text);
    case Outcome::Kind::kFailed:
      return Failure(outcome.error_code, outcome.text);
    case Outcome::Kind::kNothing:
    case Outcome::Kind::kInformation:
      break;
  }
  return BadRequest("nothing to do");
}

std::string StartPage(const fs::path& root, bool with_ruffle) {
  std::vector<std::string> movies;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(root, ec)) {
    const std::string name = entry.path().filename().string();
    if (EqualsNoCase(entry.path().extension().string(), ".swf") && entry.is_regular_file(ec)) {
      movies.push_back(name);
    }
  }
  std::sort(movies.begin(), movies.end());
  auto html = [](std::string_view text) {
    std::string out;
    for (char c : text) {
      switch (c) {
        case '&':
          out += "&amp;";
          break;
        case '<':
          out += "&lt;";
          break;
        case '>':
          out += "&gt;";
          break;
        case '"':
          out += "&quot;";
          break;
        default:
          out.push_back(c);
      }
    }
    return out;
  };
  std::string page =
      "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>flashtool-host</title>\n"
      "<style>body{font-family:sans-serif;margin:1em}#player{width:800px;height:600px}"
      "</style></head><body>\n<h1>Movies</h1>\n<ul id=\"movies\">\n";
  for (const std::string& movie : movies) {
    page += "<li><a href=\"/?movie=" + UrlEncode(movie) + "\">" + html(movie) + "</a></li>\n";
  }
  page += "</ul>\n";
  if (movies.empty()) page += "<p>No .swf files in this folder.</p>\n";
  if (!with_ruffle) {
    page +=
        "<p>To play a movie here, start flashtool-host with --ruffle DIR, the folder of "
        "Ruffle's self-hosted web files.</p>\n</body></html>\n";
    return page;
  }
  // The movie comes from the address, never from text written into the script.
  page +=
      "<div id=\"player\"></div>\n<script src=\"/ruffle/ruffle.js\"></script>\n<script>\n"
      "\n" +
      std::string(ExecBridgeScript()) +
      "const movie = new URLSearchParams(location.search).get('movie');\n"
      "if (movie) {\n"
      "  window.RufflePlayer = window.RufflePlayer || {};\n"
      "  window.RufflePlayer.config = {publicPath: '/ruffle/', autoplay: 'on',\n"
      "    unmuteOverlay: 'hidden', splashScreen: false, letterbox: 'on',\n"
      "    allowScriptAccess: true};\n"
      "  const player = window.RufflePlayer.newest().createPlayer();\n"
      "  flashtoolBridgeExec(player);\n"
      "  player.style.width = '100%';\n  player.style.height = '100%';\n"
      "  document.getElementById('player').appendChild(player);\n"
      "  (player.ruffle ? player.ruffle() : player).load('/' + encodeURIComponent(movie));\n"
      "}\n</script>\n</body></html>\n";
  return page;
}

}  // namespace flashtool::host
