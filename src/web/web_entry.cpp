// The browser's front end, compiled to WebAssembly: the game's folder held in
// memory, and the few calls the page makes into the command layer. The page
// (page.js) fills the folder from IndexedDB, runs each command here synchronously
// and stores what a command saved (TakeSaved) before it answers the movie.
//
// Every call takes its text as (pointer, length) in the module's memory and leaves
// its text result in one buffer the page reads with ft_result / ft_result_size
// before its next call.
#include <emscripten/emscripten.h>

#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/errors.h"
#include "commands/commands.h"
#include "commands/messages.h"
#include "exchange/command_form.h"
#include "exchange/exec_bridge.h"
#include "exchange/paths.h"

namespace flashtool::web {
namespace {

// The browser passes 8-bit text as a Western European Windows does.
constexpr int kCodePage = host::kDefaultExecCodePage;

// A list's key: "/" separated, its ASCII letters in lower case, as Windows finds a
// file whatever the case of its name.
std::string KeyOf(std::string_view path) {
  std::string key(path);
  for (char& c : key) {
    if (c == '\\') c = '/';
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return key;
}

// The game's folder: lists by key, in the code page's bytes.
class PageFolder final : public FileSystem {
 public:
  bool FileExists(const std::string& path) override { return files_.count(KeyOf(path)) != 0; }

  std::string ReadFile(const std::string& path, size_t) override {
    const auto found = files_.find(KeyOf(path));
    if (found == files_.end()) throw FileError(kErrorFileNotFound);
    return found->second;
  }

  void SaveFile(const std::string& path, std::span<const std::string_view> parts) override {
    std::string content;
    for (std::string_view part : parts) content.append(part);
    const std::string key = KeyOf(path);
    files_[key] = std::move(content);
    saved_.insert(key);
  }
  using FileSystem::SaveFile;

  // One command runs at a time in the page; the tabs of a game take turns with
  // the browser's own locks (page.js).
  std::unique_ptr<FileLock> Lock(const std::string&, Deadline) override {
    return std::make_unique<FileLock>();
  }

  void Put(const std::string& key, std::string content) { files_[key] = std::move(content); }
  const std::string* Get(const std::string& key) const {
    const auto found = files_.find(key);
    return found == files_.end() ? nullptr : &found->second;
  }
  std::set<std::string> TakeSaved() { return std::exchange(saved_, {}); }

 private:
  std::map<std::string, std::string> files_;
  std::set<std::string> saved_;
};

struct State {
  PageFolder folder;
  std::optional<host::ExecBridge> bridge;
  std::string date;
  std::string work_dir;
  std::string result;
  // The command last asked about sets its list whatever it held (ft_replaces).
  bool replaces = false;
};

State& state() {
  static State s;
  return s;
}

host::ExecBridge& Bridge() {
  State& s = state();
  if (!s.bridge) s.bridge.emplace(host::ExecOptions{});
  return *s.bridge;
}

std::string CodePageToUtf8(std::string_view bytes) { return host::FromCodePage(bytes, kCodePage); }

Services PageServices() {
  State& s = state();
  return Services{.files = s.folder,
                  .date_text = [] { return state().date; },
                  .work_dir = s.work_dir,
                  .path_style = PathStyle::kWindows,
                  .display_text = CodePageToUtf8,
                  .read_back = false};
}

std::string_view In(const char* data, size_t size) { return {data, size}; }

// What an exec string asks for: the command, or the answer when it runs none.
std::variant<host::Answer, Request> ReadExec(std::string_view exec) {
  std::string log;
  return Bridge().ReadExec(exec, log);
}

// The services with which a command reads its list back under its lock.
Services ReadingServices() {
  Services services = PageServices();
  services.read_back = true;
  return services;
}

// The list FILE (in the code page) names in the game's folder, or the error the
// Windows program meets on it: 5 for a name that is no .txt inside the folder, 123
// for one Windows cannot keep a file under.
std::variant<std::string, int> PageList(std::string_view file) {
  std::optional<std::string> name = host::ListFileName(file);
  if (!name) return kErrorAccessDenied;
  if (const int error = host::WindowsNameError(*name)) return error;
  return std::move(*name);
}

std::optional<std::string> ListName(std::string_view file) {
  auto list = PageList(file);
  if (auto* name = std::get_if<std::string>(&list)) return std::move(*name);
  return std::nullopt;
}

// What a command on a FILE PageList refuses comes to.
Outcome Refused(std::string_view file) { return host::RefusedFile(std::get<int>(PageList(file))); }

// The name of the list a UTF-8 name (as a URL or the page's API gives it) names, or
// nothing for a name that is no list in the game's folder.
std::optional<std::string> ListOfUtf8Name(std::string_view utf8) {
  return ListName(host::ToCodePage(utf8, kCodePage));
}

// The arguments of the page's run(args), NUL separated, as the Windows program
// receives them (in the code page).
Request RequestOfArgs(std::string_view joined) {
  std::vector<std::string> args;
  size_t start = 0;
  while (start <= joined.size()) {
    const size_t end = std::min(joined.find('\0', start), joined.size());
    args.push_back(host::ToCodePage(joined.substr(start, end - start), kCodePage));
    start = end + 1;
  }
  Request request;
  if (!args.empty()) request.command = args[0];
  if (args.size() > 1) request.file = args[1];
  for (size_t i = 2; i < args.size(); ++i) request.data.push_back(args[i]);
  return request;
}

enum class ArgsKind { kNothing = 0, kInformation = 1, kCommand = 2 };

ArgsKind KindOf(const Request& request) {
  if (request.command.empty()) return ArgsKind::kInformation;
  const Command* command = FindCommand(request.command);
  if (command == nullptr || (command->needs_file && request.file.empty())) {
    return ArgsKind::kNothing;
  }
  return ArgsKind::kCommand;
}

// hs_reset writes an empty list whatever the file held: the page need not look for a
// copy of it on the server first.
void NoteReplaces(const Request& request) { state().replaces = request.command == "hs_reset"; }

int Result(std::string text, int value) {
  state().result = std::move(text);
  return value;
}

}  // namespace
}  // namespace flashtool::web

using namespace flashtool;
using namespace flashtool::web;

extern "C" {

/// The text the last call left.
EMSCRIPTEN_KEEPALIVE const char* ft_result() { return state().result.data(); }
EMSCRIPTEN_KEEPALIVE size_t ft_result_size() { return state().result.size(); }

/// Today's date text, stamped on the entries of the commands that follow, and the
/// folder's address as messages show it.
EMSCRIPTEN_KEEPALIVE void ft_set_date(const char* data, size_t size) {
  state().date = host::ToCodePage(In(data, size), kCodePage);
}
EMSCRIPTEN_KEEPALIVE void ft_set_work_dir(const char* data, size_t size) {
  state().work_dir = host::ToCodePage(In(data, size), kCodePage);
}

/// The name argument 0 of an exec string must give (flashtool-host's --exec-name).
EMSCRIPTEN_KEEPALIVE void ft_set_exec_name(const char* data, size_t size) {
  state().bridge.emplace(host::ExecOptions{.tool_name = host::ToCodePage(In(data, size), kCodePage),
                                           .code_page = kCodePage});
}

/// The name (UTF-8, "/" separated) of the list `name` names; 0 and no text for a
/// name that is no .txt inside the folder.
EMSCRIPTEN_KEEPALIVE int ft_key(const char* name, size_t size) {
  const std::optional<std::string> list = ListOfUtf8Name(In(name, size));
  return list ? Result(CodePageToUtf8(*list), 1) : Result({}, 0);
}

/// Puts a stored list into the folder, under its key (UTF-8).
EMSCRIPTEN_KEEPALIVE void ft_put(const char* key, size_t key_size, const char* data, size_t size) {
  state().folder.Put(host::ToCodePage(In(key, key_size), kCodePage), std::string(data, size));
}

/// The content of the list with that key: 1 and the bytes, or 0.
EMSCRIPTEN_KEEPALIVE int ft_get(const char* key, size_t size) {
  const std::string* content = state().folder.Get(host::ToCodePage(In(key, size), kCodePage));
  return content ? Result(*content, 1) : Result({}, 0);
}

/// The keys (UTF-8, NUL separated) of the lists saved since the last call.
EMSCRIPTEN_KEEPALIVE int ft_take_saved() {
  std::string keys;
  int count = 0;
  for (const std::string& key : state().folder.TakeSaved()) {
    if (count++ > 0) keys.push_back('\0');
    keys += CodePageToUtf8(key);
  }
  return Result(std::move(keys), count);
}

/// An exec string as the movie passed it: 1 and the name (UTF-8) of the list its
/// command works on (empty for a FILE that is no list in the folder), or 0 and the
/// line for the page's console when it runs none.
EMSCRIPTEN_KEEPALIVE int ft_exec(const char* data, size_t size) {
  auto read = ReadExec(In(data, size));
  state().replaces = false;
  if (const auto* request = std::get_if<Request>(&read)) {
    NoteReplaces(*request);
    const std::optional<std::string> path = ListName(request->file);
    return Result(path ? CodePageToUtf8(*path) : std::string(), 1);
  }
  std::string line = std::get<host::Answer>(read).body;
  while (!line.empty() && line.back() == '\n') line.pop_back();
  return Result(std::move(line), 0);
}

/// Runs the command of an exec string for which ft_exec answered 1, when its turn
/// on the list has come: the line for the page's console.
EMSCRIPTEN_KEEPALIVE int ft_exec_run(const char* data, size_t size) {
  auto read = ReadExec(In(data, size));
  const auto* request = std::get_if<Request>(&read);
  if (request == nullptr) return Result({}, 0);
  const Outcome outcome =
      ListName(request->file) ? RunCommand(*request, ReadingServices()) : Refused(request->file);
  std::string log;
  std::string line = Bridge().Report(*request, outcome, log).body;
  while (!line.empty() && line.back() == '\n') line.pop_back();
  return Result(std::move(line), 1);
}

/// The name (UTF-8) of the list a command form works on: 1 and the name, or 0
/// when the form is refused before any file is touched.
EMSCRIPTEN_KEEPALIVE int ft_form_key(const char* data, size_t size) {
  const auto read = host::ReadCommandForm(In(data, size));
  state().replaces = false;
  const auto* command = std::get_if<host::FormCommand>(&read);
  if (command != nullptr && host::WindowsNameError(command->path) == 0) {
    NoteReplaces(command->request);
    return Result(CodePageToUtf8(command->path), 1);
  }
  return Result({}, 0);
}

/// Runs a command form as POST flashtool does: its HTTP status, and the answer's
/// body.
EMSCRIPTEN_KEEPALIVE int ft_form(const char* data, size_t size) {
  auto read = host::ReadCommandForm(In(data, size));
  host::Answer answer;
  if (auto* command = std::get_if<host::FormCommand>(&read)) {
    const int error = host::WindowsNameError(command->path);
    answer = host::FormAnswer(error != 0 ? host::RefusedFile(error)
                                         : RunCommand(command->request, ReadingServices()));
  } else {
    answer = std::move(std::get<host::Answer>(read));
  }
  return Result(std::move(answer.body), answer.status);
}

/// What the arguments of run(args) (NUL separated) ask for: 2 and the name of the
/// command's list (empty for a name that is no list in the folder), 1 for the
/// information message, 0 for nothing to do.
EMSCRIPTEN_KEEPALIVE int ft_args_key(const char* data, size_t size) {
  const Request request = RequestOfArgs(In(data, size));
  NoteReplaces(request);
  const ArgsKind kind = KindOf(request);
  if (kind != ArgsKind::kCommand) return Result({}, static_cast<int>(kind));
  const std::optional<std::string> name = ListName(request.file);
  return Result(name ? CodePageToUtf8(*name) : std::string(), 2);
}

/// Runs the arguments of run(args) as the program would: -1 when it succeeded (or
/// had nothing to do), otherwise the Windows error code (0 for an error that has
/// none) and the program's error text. Only a .txt list inside the folder may be
/// named (error 5), under a name Windows can keep (error 123).
EMSCRIPTEN_KEEPALIVE int ft_args(const char* data, size_t size) {
  const Request request = RequestOfArgs(In(data, size));
  if (KindOf(request) != ArgsKind::kCommand) return Result({}, -1);
  const Outcome outcome =
      ListName(request.file) ? RunCommand(request, PageServices()) : Refused(request.file);
  switch (outcome.kind) {
    case Outcome::Kind::kFileNotFound:
      return Result(outcome.text, kErrorFileNotFound);
    case Outcome::Kind::kFailed:
      return Result(outcome.text, outcome.error_code);
    default:
      return Result({}, -1);
  }
}

/// 1 when the command last named by ft_exec, ft_form_key or ft_args_key sets its
/// list whatever it held (hs_reset), else 0.
EMSCRIPTEN_KEEPALIVE int ft_replaces() { return state().replaces ? 1 : 0; }

/// A store of lists that failed with the Windows error `code`, told as the program
/// tells a failed write: as_form 0 leaves the error text, 1 the answer to a POST.
EMSCRIPTEN_KEEPALIVE int ft_store_failed(int code, int as_form) {
  Outcome outcome;
  outcome.kind = Outcome::Kind::kFailed;
  outcome.error_code = code;
  outcome.text = ErrorBoxText(ErrorMessage(FileError(code)));
  if (as_form == 0) return Result(std::move(outcome.text), code);
  return Result(host::FormAnswer(outcome).body, code);
}

}  // extern "C"
