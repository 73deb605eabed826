// The exec bridge: a game made for a Windows projector starts flashtool with
// fscommand("exec", ...). In a browser the start page hands that string to the
// host, which turns it into the arguments the Windows program would have been
// given and runs the command as POST /flashtool does. No other program is ever
// started.
#pragma once

#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "commands/commands.h"
#include "exchange/answer.h"

namespace flashtool::host {

/// The name argument 0 must give unless the host is told another.
inline constexpr std::string_view kDefaultExecName = "flashtool.exe";

/// The Windows code page a Western European Windows passes 8-bit text in.
inline constexpr int kDefaultExecCodePage = 1252;

/// Whether ToCodePage knows `code_page`: 1250, 1251 and 1252.
bool IsExecCodePage(int code_page);

/// UTF-8 text as Windows converts it to the 8-bit `code_page` (one IsExecCodePage
/// knows): characters of the code page become its bytes; Latin letters it lacks
/// lose their accents, full-width ASCII forms become ASCII (Windows' best fit);
/// anything else becomes "?", one for each UTF-16 unit it takes. A byte that is
/// not part of valid UTF-8 becomes "?".
std::string ToCodePage(std::string_view utf8, int code_page);

/// `bytes`, 8-bit text in `code_page` (one IsExecCodePage knows), as UTF-8: the
/// inverse of ToCodePage for every byte.
std::string FromCodePage(std::string_view bytes, int code_page);

/// Whether argument 0 of an exec string starts `tool_name`: its last part after
/// any "\" or "/" equals `tool_name`, ignoring the case of ASCII letters, with or
/// without ".exe" on either (Windows adds ".exe" to a program named without it).
bool NamesTool(std::string_view arg0, std::string_view tool_name);

struct ExecOptions {
  std::string tool_name{kDefaultExecName};
  int code_page = kDefaultExecCodePage;
};

/// What one exec string asks for.
struct ExecCall {
  enum class Kind {
    kOtherProgram,  // argument 0 does not name the tool: nothing is started
    kInformation,   // the tool alone: the program would show its information box
    kUnknownWord,   // a command word the program does not know: it does nothing
    kNoFile,        // a command that needs FILE without one: it does nothing
    kCommand,       // `request` is the command to carry out
  };
  Kind kind = Kind::kOtherProgram;
  /// The arguments as the Windows program receives them (0 is the program).
  std::vector<std::string> args;
  Request request;
};

/// Splits `utf8`, the exec string as the page received it, after converting it to
/// `options.code_page`, by the Windows program's command-line rules, up to the
/// first NUL (where a Windows command line ends).
ExecCall ParseExec(std::string_view utf8, const ExecOptions& options);

/// Answers POST /flashtool/exec for one host, whose form field `exec` is the
/// string a movie passed to fscommand("exec", ...). A command goes on as a
/// Request, which the host runs as it runs a form's: the same checks of FILE
/// (only .txt lists inside the folder) and the same turns. The answers are status
/// 200 with one line for the page's console saying what happened, or 400 for a
/// body without `exec`. `log` gets a line for the host's log, or is left empty:
/// another program is logged only the first time it is named.
class ExecBridge {
 public:
  explicit ExecBridge(ExecOptions options) : options_(std::move(options)) {}

  /// The first step: the answer for an exec that runs no command, or the command
  /// to run.
  std::variant<Answer, Request> Read(std::string_view body, std::string& log);

  /// Read for the exec string itself (UTF-8), as a page that receives it from the
  /// player passes it.
  std::variant<Answer, Request> ReadExec(std::string_view exec, std::string& log);

  /// The second step: the answer for the exec whose `request` came to `outcome`,
  /// in UTF-8 whatever the command quoted of its arguments.
  Answer Report(const Request& request, const Outcome& outcome, std::string& log) const;

 private:
  ExecOptions options_;
  std::mutex mutex_;
  std::set<std::string> refused_;
};

/// The start page's script: `flashtoolBridgeExec(player)` registers the fscommand
/// handler that sends each exec to the host with a synchronous request and leaves
/// every other fscommand to the player.
std::string_view ExecBridgeScript();

}  // namespace flashtool::host
