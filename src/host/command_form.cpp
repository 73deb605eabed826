/*
 * Turns a posted form into a command, and the command's outcome into the text a movie reads as
 * variables. ReadCommandForm gives either a command with its turn key or a finished answer, so a
 * caller must look which it got before it hands the request to RunFormCommand. Malformed forms get
 * status 400, while a refused file or a failed command keeps status 200 and reports ok=0 in the
 * body.
 */
#include "host/command_form.h"

#include <optional>

#include "base/errors.h"
#include "commands/messages.h"
#include "host/form.h"
#include "host/paths.h"

namespace flashtool::host {
namespace {

// The text is URL-encoded so that an & or = inside it cannot end the message variable or start
// another.
Answer Failure(int code, std::string_view text) {
  Answer answer;
  answer.body = "&ok=0&error=" + std::to_string(code) + "&message=" + UrlEncode(text);
  return answer;
}

Answer FileFailure(const FileError& error) {
  return Failure(error.code(), ErrorBoxText(ErrorMessage(error)));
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
  // The first field of a name wins; later duplicates are ignored.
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
  FormCommand found{.request = {.command = *word, .file = *file, .data = {}}, .turn_key = {}};
  for (size_t i = 0; i < command->fields.size(); ++i) {
    const std::string* value = field(command->fields[i]);
    if (value == nullptr) {
      // Data is positional, so the first optional field left out ends the list: with fields A, B,
      // C and one required, a form holding A and C passes A alone.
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
  // Checked last, so a malformed form gets its 400 even when its file name would be refused too.
  // The request keeps the name as sent; only the turn key holds the checked one.
  std::optional<std::string> name = ListFileName(*file);
  if (!name) return FileFailure(FileError(kErrorAccessDenied));
  found.turn_key = std::move(*name);
  return found;
}

Answer RunFormCommand(const Request& request, const Services& services, bool* in_use) {
  // The caller's services are const, so a copy is changed to ask for the content the answer needs.
  Services reading = services;
  reading.read_back = true;
  const Outcome outcome = RunCommand(request, reading);
  if (in_use != nullptr) {
    *in_use =
        outcome.kind == Outcome::Kind::kFailed && outcome.error_code == kErrorSharingViolation;
  }
  switch (outcome.kind) {
    case Outcome::Kind::kDone: {
      // Read before the lock was released: the list as this command left it.
      Answer answer;
      answer.body = outcome.content;
      return answer;
    }
    case Outcome::Kind::kFileNotFound:
      return Failure(kErrorFileNotFound, outcome.text);
    case Outcome::Kind::kFailed:
      return Failure(outcome.error_code, outcome.text);
    case Outcome::Kind::kNothing:
    case Outcome::Kind::kInformation:
      break;
  }
  return LineAnswer(400, "nothing to do");
}

Answer BusyAnswer() { return FileFailure(FileError(kErrorSharingViolation)); }

}  // namespace flashtool::host
