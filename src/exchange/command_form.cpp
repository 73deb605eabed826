#include "exchange/command_form.h"

#include <optional>

#include "base/errors.h"
#include "commands/messages.h"
#include "exchange/form.h"
#include "exchange/paths.h"

namespace flashtool::host {
namespace {

// The length of the whole UTF-8 character (no overlong form, no surrogate, at most
// U+10FFFF) at the start of `text`; 0 where none starts there.
size_t Utf8Length(std::string_view text) {
  const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(0);
  size_t n = 0;
  unsigned char low = 0x80, high = 0xbf;  // the second byte's range
  if (lead >= 0xc2 && lead <= 0xdf) {
    n = 2;
  } else if (lead >= 0xe0 && lead <= 0xef) {
    n = 3;
    if (lead == 0xe0) low = 0xa0;
    if (lead == 0xed) high = 0x9f;
  } else if (lead >= 0xf0 && lead <= 0xf4) {
    n = 4;
    if (lead == 0xf0) low = 0x90;
    if (lead == 0xf4) high = 0x8f;
  } else {
    return 0;
  }
  if (text.size() < n || byte(1) < low || byte(1) > high) return 0;
  for (size_t i = 2; i < n; ++i) {
    if (byte(i) < 0x80 || byte(i) > 0xbf) return 0;
  }
  return n;
}

}  // namespace

std::string LogText(std::string_view text, size_t limit) {
  text = text.substr(0, limit);
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    const auto c = static_cast<unsigned char>(text[0]);
    size_t n = 1;
    if (c < 0x80) {
      out.push_back(c < ' ' || c == 127 ? '?' : text[0]);
    } else if ((n = Utf8Length(text)) != 0) {
      out.append(text.substr(0, n));
    } else {
      n = 1;
      out.push_back('?');
    }
    text.remove_prefix(n);
  }
  return out;
}

Answer LineAnswer(int status, std::string reason) {
  Answer answer;
  answer.status = status;
  answer.body = std::move(reason) + "\n";
  return answer;
}

std::variant<FormCommand, Answer> ReadCommandForm(std::string_view body) {
  const auto form = DecodeForm(body);
  auto field = [&form](std::string_view name) -> const std::string* {
    for (const auto& [key, value] : form) {
      if (key == name) return &value;
    }
    return nullptr;
  };
  const std::string* word = field("command");
  if (word == nullptr) return LineAnswer(400, "missing field: command");
  const Command* command = FindCommand(*word);
  if (command == nullptr) return LineAnswer(400, "unknown command word");
  const std::string* file = field("file");
  if (file == nullptr) return LineAnswer(400, "missing field: file");
  FormCommand found{.request = {.command = *word, .file = *file, .data = {}}, .path = {}};
  for (size_t i = 0; i < command->fields.size(); ++i) {
    const std::string* value = field(command->fields[i]);
    if (value == nullptr) {
      if (i < command->required_fields) {
        return LineAnswer(400, "missing field: " + std::string(command->fields[i]));
      }
      break;  // the rest is left out, as on a shorter command line
    }
    // A command line ends an argument at a NUL, so the program never stores one;
    // cutting the value there would store something the movie did not send.
    if (value->find('\0') != std::string::npos) {
      return LineAnswer(400, "NUL byte in field: " + std::string(command->fields[i]));
    }
    found.request.data.push_back(*value);
  }
  std::optional<std::string> path = ListFileName(*file);
  if (!path) return FormAnswer(RefusedFile());
  // A name Windows cannot keep is refused everywhere, so a game's lists go with it.
  if (const int error = WindowsNameError(*path)) return FormAnswer(RefusedFile(error));
  found.path = std::move(*path);
  return found;
}

Outcome RefusedFile(int error) { return FailedOutcome(FileError(error)); }

Outcome BusyOutcome() { return FailedOutcome(FileError(kErrorSharingViolation)); }

Answer FormAnswer(const Outcome& outcome) {
  Answer answer;
  switch (outcome.kind) {
    case Outcome::Kind::kDone:
      // Read before the lock was released: the list as this command left it.
      answer.body = outcome.content;
      return answer;
    case Outcome::Kind::kFileNotFound:
    case Outcome::Kind::kFailed: {
      const int code =
          outcome.kind == Outcome::Kind::kFailed ? outcome.error_code : kErrorFileNotFound;
      answer.body = "&ok=0&error=" + std::to_string(code) + "&message=" + UrlEncode(outcome.text);
      return answer;
    }
    case Outcome::Kind::kNothing:
    case Outcome::Kind::kInformation:
      break;
  }
  return LineAnswer(400, "nothing to do");
}

std::string OutcomeLog(const Outcome& outcome) {
  switch (outcome.kind) {
    case Outcome::Kind::kDone:
      return "done";
    case Outcome::Kind::kFileNotFound:
      return "failed: error 2: " + LogText(outcome.text);
    case Outcome::Kind::kFailed: {
      std::string why = outcome.reason.empty() ? outcome.text : outcome.reason;
      // The box's text may run over lines; the log keeps its first.
      why = why.substr(0, why.find_first_of("\r\n"));
      return "failed: error " + std::to_string(outcome.error_code) + ": " + LogText(why);
    }
    case Outcome::Kind::kNothing:
    case Outcome::Kind::kInformation:
      break;
  }
  return "nothing done";
}

}  // namespace flashtool::host
