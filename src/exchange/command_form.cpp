#include "exchange/command_form.h"

#include <optional>

#include "base/errors.h"
#include "commands/messages.h"
#include "exchange/form.h"
#include "exchange/paths.h"

namespace flashtool::host {
namespace {

Outcome FileFailure(const FileError& error) {
  Outcome outcome;
  outcome.kind = Outcome::Kind::kFailed;
  outcome.error_code = error.code();
  outcome.text = ErrorBoxText(ErrorMessage(error));
  return outcome;
}

// Text for one log line: no control character can start another.
std::string LogText(std::string_view text) {
  std::string out;
  for (char c : text.substr(0, 300)) {
    out.push_back(static_cast<unsigned char>(c) < ' ' || c == 127 ? ' ' : c);
  }
  return out;
}

}  // namespace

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
  found.path = std::move(*path);
  return found;
}

Outcome RefusedFile(int error) { return FileFailure(FileError(error)); }

Outcome BusyOutcome() { return FileFailure(FileError(kErrorSharingViolation)); }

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
