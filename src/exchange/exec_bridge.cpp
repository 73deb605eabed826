// In order: the code pages and the conversion to them, the tool's name, an exec
// string's arguments, the host's two steps, and the script of the start page.
#include "exchange/exec_bridge.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>

#include "base/cmdline.h"
#include "base/errors.h"
#include "commands/messages.h"
#include "exchange/command_form.h"
#include "exchange/form.h"
#include "exchange/paths.h"

namespace flashtool::host {
namespace {

// Bytes 0x80 to 0xFF of each code page as Unicode. Windows maps the bytes a code
// page leaves undefined to the control characters of the same number, and back.
using HighHalf = std::array<uint16_t, 128>;

constexpr HighHalf kCp1250 = {
    0x20AC, 0x0081, 0x201A, 0x0083, 0x201E, 0x2026, 0x2020, 0x2021, 0x0088, 0x2030, 0x0160, 0x2039,
    0x015A, 0x0164, 0x017D, 0x0179, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
    0x0098, 0x2122, 0x0161, 0x203A, 0x015B, 0x0165, 0x017E, 0x017A, 0x00A0, 0x02C7, 0x02D8, 0x0141,
    0x00A4, 0x0104, 0x00A6, 0x00A7, 0x00A8, 0x00A9, 0x015E, 0x00AB, 0x00AC, 0x00AD, 0x00AE, 0x017B,
    0x00B0, 0x00B1, 0x02DB, 0x0142, 0x00B4, 0x00B5, 0x00B6, 0x00B7, 0x00B8, 0x0105, 0x015F, 0x00BB,
    0x013D, 0x02DD, 0x013E, 0x017C, 0x0154, 0x00C1, 0x00C2, 0x0102, 0x00C4, 0x0139, 0x0106, 0x00C7,
    0x010C, 0x00C9, 0x0118, 0x00CB, 0x011A, 0x00CD, 0x00CE, 0x010E, 0x0110, 0x0143, 0x0147, 0x00D3,
    0x00D4, 0x0150, 0x00D6, 0x00D7, 0x0158, 0x016E, 0x00DA, 0x0170, 0x00DC, 0x00DD, 0x0162, 0x00DF,
    0x0155, 0x00E1, 0x00E2, 0x0103, 0x00E4, 0x013A, 0x0107, 0x00E7, 0x010D, 0x00E9, 0x0119, 0x00EB,
    0x011B, 0x00ED, 0x00EE, 0x010F, 0x0111, 0x0144, 0x0148, 0x00F3, 0x00F4, 0x0151, 0x00F6, 0x00F7,
    0x0159, 0x016F, 0x00FA, 0x0171, 0x00FC, 0x00FD, 0x0163, 0x02D9,
};

constexpr HighHalf kCp1251 = {
    0x0402, 0x0403, 0x201A, 0x0453, 0x201E, 0x2026, 0x2020, 0x2021, 0x20AC, 0x2030, 0x0409, 0x2039,
    0x040A, 0x040C, 0x040B, 0x040F, 0x0452, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
    0x0098, 0x2122, 0x0459, 0x203A, 0x045A, 0x045C, 0x045B, 0x045F, 0x00A0, 0x040E, 0x045E, 0x0408,
    0x00A4, 0x0490, 0x00A6, 0x00A7, 0x0401, 0x00A9, 0x0404, 0x00AB, 0x00AC, 0x00AD, 0x00AE, 0x0407,
    0x00B0, 0x00B1, 0x0406, 0x0456, 0x0491, 0x00B5, 0x00B6, 0x00B7, 0x0451, 0x2116, 0x0454, 0x00BB,
    0x0458, 0x0405, 0x0455, 0x0457, 0x0410, 0x0411, 0x0412, 0x0413, 0x0414, 0x0415, 0x0416, 0x0417,
    0x0418, 0x0419, 0x041A, 0x041B, 0x041C, 0x041D, 0x041E, 0x041F, 0x0420, 0x0421, 0x0422, 0x0423,
    0x0424, 0x0425, 0x0426, 0x0427, 0x0428, 0x0429, 0x042A, 0x042B, 0x042C, 0x042D, 0x042E, 0x042F,
    0x0430, 0x0431, 0x0432, 0x0433, 0x0434, 0x0435, 0x0436, 0x0437, 0x0438, 0x0439, 0x043A, 0x043B,
    0x043C, 0x043D, 0x043E, 0x043F, 0x0440, 0x0441, 0x0442, 0x0443, 0x0444, 0x0445, 0x0446, 0x0447,
    0x0448, 0x0449, 0x044A, 0x044B, 0x044C, 0x044D, 0x044E, 0x044F,
};

constexpr HighHalf kCp1252 = [] {
  HighHalf table{0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
                 0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0x008D, 0x017D, 0x008F,
                 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
                 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};
  // From 0xA0 on it is ISO 8859-1.
  for (size_t i = 32; i < table.size(); ++i) table[i] = static_cast<uint16_t>(0x80 + i);
  return table;
}();

const HighHalf* HighHalfOf(int code_page) {
  switch (code_page) {
    case 1250:
      return &kCp1250;
    case 1251:
      return &kCp1251;
    case 1252:
      return &kCp1252;
    default:
      return nullptr;
  }
}

// The byte that stands for `code` in the high half, or -1.
int ByteOf(const HighHalf& high, uint32_t code) {
  for (size_t i = 0; i < high.size(); ++i) {
    if (high[i] == code) return static_cast<int>(0x80 + i);
  }
  return -1;
}

// Windows' best fit for the Latin letters U+00C0 to U+017F a code page lacks:
// the letter without its accent; "?" where there is none.
constexpr std::string_view kLatinBase =
    "AAAAAA?CEEEEIIIIDNOOOOO?OUUUUY??"
    "aaaaaa?ceeeeiiiidnooooo?ouuuuy?y"
    "AaAaAaCcCcCcCcDdDdEeEeEeEeEeGgGg"
    "GgGgHhHhIiIiIiIiIi??JjKk?LlLlLlL"
    "lLlNnNnNn???OoOoOo??RrRrRrSsSsSs"
    "SsTtTtTtUuUuUuUuUuUuWwYyYZzZzZz?";

// The next code point of `text` at `pos`, advancing past it; nothing for a byte
// that does not start a valid sequence (then `pos` moves one byte on).
std::optional<uint32_t> NextCodePoint(std::string_view text, size_t& pos) {
  const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(pos);
  size_t length = 1;
  uint32_t code = lead;
  uint32_t least = 0;
  if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    code = lead & 0x07u;
    least = 0x10000;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    code = lead & 0x0Fu;
    least = 0x800;
  } else if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    code = lead & 0x1Fu;
    least = 0x80;
  } else if (lead >= 0x80) {
    ++pos;
    return std::nullopt;
  }
  if (pos + length > text.size()) {
    ++pos;
    return std::nullopt;
  }
  for (size_t i = 1; i < length; ++i) {
    if ((byte(pos + i) & 0xC0u) != 0x80) {
      ++pos;
      return std::nullopt;
    }
    code = (code << 6) | (byte(pos + i) & 0x3Fu);
  }
  if (code < least || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) {
    ++pos;
    return std::nullopt;
  }
  pos += length;
  return code;
}

std::string_view WithoutExe(std::string_view name) {
  if (name.size() > 4 && EqualsNoCase(name.substr(name.size() - 4), ".exe")) {
    name.remove_suffix(4);
  }
  return name;
}

// Byte 0x80 to 0xFF of a code page (or "?" for none) appended as UTF-8.
void AppendHighByte(std::string& out, const HighHalf* high, char byte) {
  const uint32_t code = high ? (*high)[static_cast<unsigned char>(byte) - 0x80] : '?';
  if (code < 0x80) {
    out.push_back(static_cast<char>(code));
    return;
  }
  if (code < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (code >> 6)));
  } else {
    out.push_back(static_cast<char>(0xE0 | (code >> 12)));
    out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
  }
  out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
}

// A command's message for the page's console, in UTF-8: the program's own words are
// UTF-8 already, but what it quotes of the arguments is in the exec code page.
// Valid UTF-8 is kept; any other byte is read in `code_page`.
std::string ConsoleText(std::string_view text, int code_page) {
  const HighHalf* high = HighHalfOf(code_page);
  std::string out;
  size_t pos = 0;
  while (pos < text.size()) {
    const size_t start = pos;
    if (NextCodePoint(text, pos)) {
      out.append(text.substr(start, pos - start));
      continue;
    }
    AppendHighByte(out, high, text[start]);
  }
  return out;
}

Answer Line(int status, std::string text) {
  Answer answer = LineAnswer(status, std::move(text));
  answer.content_type = "text/plain; charset=utf-8";
  return answer;
}

}  // namespace

bool IsExecCodePage(int code_page) { return HighHalfOf(code_page) != nullptr; }

std::string ToCodePage(std::string_view utf8, int code_page) {
  const HighHalf* high = HighHalfOf(code_page);
  std::string out;
  out.reserve(utf8.size());
  size_t pos = 0;
  while (pos < utf8.size()) {
    const std::optional<uint32_t> code = NextCodePoint(utf8, pos);
    if (!code) {
      out.push_back('?');
    } else if (*code < 0x80) {
      out.push_back(static_cast<char>(*code));
    } else if (const int byte = high ? ByteOf(*high, *code) : -1; byte >= 0) {
      out.push_back(static_cast<char>(byte));
    } else if (*code >= 0xC0 && *code < 0xC0 + kLatinBase.size()) {
      out.push_back(kLatinBase[*code - 0xC0]);
    } else if (*code >= 0xFF01 && *code <= 0xFF5E) {
      out.push_back(static_cast<char>(*code - 0xFF01 + 0x21));
    } else {
      // Beyond the Basic Multilingual Plane a character is two UTF-16 units.
      out.append(*code > 0xFFFF ? "??" : "?");
    }
  }
  return out;
}

std::string FromCodePage(std::string_view bytes, int code_page) {
  const HighHalf* high = HighHalfOf(code_page);
  std::string out;
  out.reserve(bytes.size());
  for (char byte : bytes) {
    if (static_cast<unsigned char>(byte) < 0x80) {
      out.push_back(byte);
    } else {
      AppendHighByte(out, high, byte);
    }
  }
  return out;
}

bool NamesTool(std::string_view arg0, std::string_view tool_name) {
  const size_t slash = arg0.find_last_of("\\/");
  if (slash != std::string_view::npos) arg0.remove_prefix(slash + 1);
  return !arg0.empty() && EqualsNoCase(WithoutExe(arg0), WithoutExe(tool_name));
}

ExecCall ParseExec(std::string_view utf8, const ExecOptions& options) {
  ExecCall call;
  std::string line = ToCodePage(utf8, options.code_page);
  line.resize(std::min(line.size(), line.find('\0')));
  // Argument 0 is read by the same rules as the rest: "" is no argument there
  // either, and a quoted program name may hold blanks.
  call.args = SplitCommandLine(line);
  if (call.args.empty() || !NamesTool(call.args[0], options.tool_name)) return call;
  const CommandLine args(call.args);
  if (args.Arg(1).empty()) {
    call.kind = ExecCall::Kind::kInformation;
    return call;
  }
  const Command* command = FindCommand(args.Arg(1));
  if (command == nullptr) {
    call.kind = ExecCall::Kind::kUnknownWord;
    return call;
  }
  if (command->needs_file && args.Arg(2).empty()) {
    call.kind = ExecCall::Kind::kNoFile;
    return call;
  }
  call.kind = ExecCall::Kind::kCommand;
  call.request = Request{.command = args.Arg(1), .file = args.Arg(2), .data = {}};
  for (size_t i = 3; args.Has(i); ++i) call.request.data.push_back(args.Arg(i));
  return call;
}

std::variant<Answer, Request> ExecBridge::Read(std::string_view body, std::string& log) {
  log.clear();
  const auto form = DecodeForm(body);
  const auto exec = std::find_if(form.begin(), form.end(),
                                 [](const auto& field) { return field.first == "exec"; });
  if (exec == form.end()) return Line(400, "missing field: exec");
  return ReadExec(exec->second, log);
}

std::variant<Answer, Request> ExecBridge::ReadExec(std::string_view exec, std::string& log) {
  log.clear();
  const ExecCall call = ParseExec(exec, options_);
  const std::string word = LogText(CommandLine(call.args).Arg(1));
  switch (call.kind) {
    case ExecCall::Kind::kOtherProgram: {
      const std::string program = call.args.empty() ? std::string() : call.args[0];
      {
        // A game may ask every frame; one line per program is enough to find it.
        const std::lock_guard lock(mutex_);
        if (refused_.size() < 100 && refused_.insert(program).second) {
          log = "exec refused, not " + options_.tool_name + ": \"" + LogText(program) + "\"";
        }
      }
      return Line(200, "refused: \"" + LogText(program) + "\" is not " + options_.tool_name +
                           "; nothing was started");
    }
    case ExecCall::Kind::kInformation: {
      std::string text = InformationMessage();
      std::replace(text.begin(), text.end(), '\r', '/');
      log = "exec: information message, not shown";
      return Line(200, "information message (no box in a browser): " + text);
    }
    case ExecCall::Kind::kUnknownWord:
      log = "exec: unknown command word \"" + word + "\", nothing done";
      return Line(200, "nothing done: unknown command word \"" + word + "\"");
    case ExecCall::Kind::kNoFile:
      log = "exec: " + word + " without a file name, nothing done";
      return Line(200, "nothing done: " + word + " without a file name");
    case ExecCall::Kind::kCommand:
      break;
  }

  return call.request;
}

Answer ExecBridge::Report(const Request& request, const Outcome& outcome, std::string& log) const {
  const std::string what = LogText(request.command) + " " + LogText(request.file);
  switch (outcome.kind) {
    case Outcome::Kind::kDone:
      log = "exec: " + what + ": done";
      return Line(200, "done: " + what);
    case Outcome::Kind::kFileNotFound:
    case Outcome::Kind::kFailed: {
      const int code =
          outcome.kind == Outcome::Kind::kFailed ? outcome.error_code : kErrorFileNotFound;
      log = "exec: " + what + ": " + OutcomeLog(outcome);
      return Line(200, "failed: " + what + ": error " + std::to_string(code) + ": " +
                           ConsoleText(outcome.text, options_.code_page));
    }
    case Outcome::Kind::kNothing:
    case Outcome::Kind::kInformation:
      break;
  }
  log = "exec: " + what + ": nothing done";
  return Line(200, "nothing done: " + what);
}

std::string_view ExecBridgeScript() {
  // A synchronous request keeps the movie's frame script waiting until the command
  // has finished (a projector did not wait for the program it started): a list
  // loaded right after the exec already holds the entry, and two execs run in order.
  return R"js(
function flashtoolBridgeExec(player) {
  player.ruffle().addFSCommandHandler(function (command, args) {
    if (command !== 'exec') {
      console.debug('fscommand', command, args);
      return false;
    }
    var request = new XMLHttpRequest();
    try {
      request.open('POST', '/flashtool/exec', false);
      request.setRequestHeader('Content-Type', 'application/x-www-form-urlencoded');
      request.send('exec=' + encodeURIComponent(args));
    } catch (e) {
      console.error('flashtool exec ' + JSON.stringify(args) + ': ' + e);
      return true;
    }
    var said = 'flashtool exec ' + JSON.stringify(args) + ': ' + request.responseText.trim();
    if (request.status === 200 && request.responseText.indexOf('done:') === 0) {
      console.info(said);
    } else {
      console.warn(said);
    }
    return true;
  });
}
)js";
}

}  // namespace flashtool::host
