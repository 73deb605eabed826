#include "commands/commands.h"

#include "base/errors.h"
#include "commands/messages.h"
#include "configedit/configedit.h"
#include "scores/highscore.h"

namespace flashtool {
namespace {

Outcome Done(int place = 0) {
  Outcome outcome;
  outcome.kind = Outcome::Kind::kDone;
  outcome.place = place;
  return outcome;
}

Outcome EnterFirst(const Request& r, const Services& s, const std::string& path) {
  EnterHighscore(s.files, path, r.Data(0), r.Data(1), s.date_text());
  return Done();
}

Outcome ResetFirst(const Request&, const Services& s, const std::string& path) {
  ResetHighscore(s.files, path);
  return Done();
}

Outcome CheckFirst(const Request&, const Services& s, const std::string& path) {
  CheckHighscore(s.files, path);
  return Done();
}

Outcome EnterSecond(const Request& r, const Services& s, const std::string& path) {
  // The time is optional: a caller that passes only name and points enters time 0.
  const std::string time = r.data.size() > 2 ? r.Data(2) : "0";
  return Done(EnterHighscore2(s.files, path, r.Data(0), r.Data(1), time, s.date_text()));
}

Outcome ResetSecond(const Request&, const Services& s, const std::string& path) {
  ResetHighscore2(s.files, path);
  return Done();
}

Outcome Config(const Request& r, const Services& s, const std::string& path) {
  if (SetConfigValue(s.files, path, r.Data(0), r.Data(1)) == ConfigResult::kFileNotFound) {
    Outcome outcome;
    outcome.kind = Outcome::Kind::kFileNotFound;
    outcome.text = FileNotFoundMessage(s.work_dir, r.file);
    return outcome;
  }
  return Done();
}

constexpr std::string_view kEntryFields[] = {"name", "points"};
constexpr std::string_view kEntry2Fields[] = {"name", "points", "time"};
constexpr std::string_view kConfigFields[] = {"key", "value"};

constexpr Command kCommands[] = {
    {"hs_eintrag", true, kEntryFields, 2, EnterFirst},
    {"hs_reset", false, {}, 0, ResetFirst},
    {"hs_check", false, {}, 0, CheckFirst},
    {"hs2_eintrag", true, kEntry2Fields, 2, EnterSecond},
    {"hs2_reset", false, {}, 0, ResetSecond},
    {"config", true, kConfigFields, 1, Config},
};

}  // namespace

const std::string& Request::Data(size_t i) const {
  static const std::string kMissing;
  return i < data.size() ? data[i] : kMissing;
}

std::span<const Command> Commands() { return kCommands; }

const Command* FindCommand(std::string_view word) {
  for (const Command& command : kCommands) {
    if (command.word == word) return &command;
  }
  return nullptr;
}

namespace {

// Runs the command holding the file's lock. A first save that finds the file made
// meanwhile by another run wrote nothing: the command starts over on that file, so
// the other run's content is built on. A file that appears again and again (made and
// removed by someone else) is reported as in use.
Outcome RunLocked(const Command& command, const Request& request, const Services& services,
                  const std::string& path, Deadline deadline) {
  constexpr int kStarts = 3;
  for (int start = 1;; ++start) {
    try {
      auto lock = services.files.Lock(path, deadline);
      Outcome outcome = command.run(request, services, path);
      if (services.read_back && outcome.kind == Outcome::Kind::kDone) {
        outcome.content = services.files.ReadFile(path);
      }
      return outcome;
    } catch (const FileAppeared&) {
      if (start == kStarts) throw;
    }
  }
}

}  // namespace

Outcome RunCommand(const Request& request, const Services& services) {
  const Deadline deadline = services.deadline.value_or(DeadlineFromNow());
  Outcome outcome;
  if (request.command.empty()) {
    outcome.kind = Outcome::Kind::kInformation;
    outcome.text = InformationMessage();
    return outcome;
  }
  const Command* command = FindCommand(request.command);
  if (command == nullptr || (command->needs_file && request.file.empty())) return outcome;
  try {
    // Without the guard an empty FILE names the working directory itself.
    const std::string path =
        request.file.empty() ? "." : NativeFileName(request.file, services.path_style);
    return RunLocked(*command, request, services, path, deadline);
  } catch (const std::exception& error) {
    return FailedOutcome(error, services.display_text);  // a failed read-back too
  }
}

Outcome FailedOutcome(const std::exception& error, std::string (*display_text)(std::string_view)) {
  Outcome outcome;
  outcome.kind = Outcome::Kind::kFailed;
  outcome.text = ErrorBoxText(ErrorMessage(error, display_text));
  if (const auto* file_error = dynamic_cast<const FileError*>(&error)) {
    outcome.error_code = file_error->code();
    outcome.reason = file_error->reason();
  }
  return outcome;
}

}  // namespace flashtool
