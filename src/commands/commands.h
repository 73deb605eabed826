// The command layer: the command words, what each needs and does, and the one
// place where a command's errors are caught. Every front end (the program's
// invisible window, the HTTP host) calls RunCommand and shows its outcome in its
// own way; nothing here knows of windows, boxes or requests.
#pragma once

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/filename.h"
#include "base/filesystem.h"

namespace flashtool {

/// One command as a front end received it: the command word, FILE, and the data
/// (arguments 3 and up of the command line: name, points, time or key, value).
struct Request {
  std::string command;
  std::string file;
  std::vector<std::string> data;

  /// Data item `i` (0 is argument 3); an item that is not there reads as empty.
  const std::string& Data(size_t i) const;
};

/// What a command needs besides the request.
struct Services {
  FileSystem& files;
  /// Today's date text, asked for only when an entry is stored.
  std::function<std::string()> date_text;
  /// The working directory as shown to the user, with its trailing separator.
  std::string work_dir;
  /// How FILE becomes a path for `files`.
  PathStyle path_style = kNativePathStyle;
  /// The user's own 8-bit text (a quoted argument) as UTF-8 for a message; null
  /// leaves it unchanged.
  std::string (*display_text)(std::string_view bytes) = nullptr;
  /// On success, read the file back while its lock is still held (Outcome::content).
  bool read_back = false;
  /// When the command's waits for the file end (error 32); unset: kLockWaitMs after
  /// RunCommand starts it.
  std::optional<Deadline> deadline = std::nullopt;
};

struct Outcome {
  enum class Kind {
    kNothing,       // an unknown word, or a command that needs FILE and got none
    kInformation,   // no command word: `text` is the information message
    kDone,          // the command did its job (which may be to change nothing)
    kFileNotFound,  // config on a missing file: `text` names it, nothing written
    kFailed,        // an error stopped the command: `text` is the error box text
  };
  Kind kind = Kind::kNothing;
  /// The place a second-kind entry took (0 when it was not stored); the window
  /// shows it.
  int place = 0;
  /// kFailed by a file error: its Windows error code; 0 for other errors.
  int error_code = 0;
  std::string text;
  /// kFailed by a refused save: why, in plain words and naming the file (not part
  /// of the box); empty otherwise.
  std::string reason;
  /// kDone with Services::read_back: the file as this command left it, read
  /// before its lock was released (empty for a command that needs a file and got
  /// none).
  std::string content;
};

/// One row of the command table.
struct Command {
  std::string_view word;
  /// Does nothing at all when FILE is empty.
  bool needs_file;
  /// The names of the data items in order, as the HTTP host receives them.
  std::span<const std::string_view> fields;
  /// How many of `fields` a caller must give; the rest may be left out, as on the
  /// command line (the second kind's time, config's value).
  size_t required_fields;
  /// Does the work on the file at `path`, holding its lock: returns kDone (with
  /// the place of a second-kind entry) or kFileNotFound. Errors propagate.
  Outcome (*run)(const Request& request, const Services& services, const std::string& path);
};

/// The command words in the order they are tested.
std::span<const Command> Commands();

/// The row for `word`, or nullptr for an unknown word.
const Command* FindCommand(std::string_view word);

/// The outcome of a command that `error` stopped: its code (0 for anything but a
/// FileError), the error box text (`display_text` as for ErrorMessage) and the
/// reason a refused save gives.
Outcome FailedOutcome(const std::exception& error,
                      std::string (*display_text)(std::string_view) = nullptr);

/// Carries out one command under the file's lock, released before this returns.
/// Never throws for a command's own errors: they are the outcome.
Outcome RunCommand(const Request& request, const Services& services);

}  // namespace flashtool
