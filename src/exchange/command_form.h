// The step from a movie's form to a command and back: the fields a command word
// needs, the file it may name, and the answer a movie reads as variables. Pure
// functions: no file is touched here.
#pragma once

#include <string>
#include <string_view>
#include <variant>

#include "base/errors.h"
#include "commands/commands.h"
#include "exchange/answer.h"

namespace flashtool::host {

/// A command a form asked for, and the path of its list in the served folder
/// ("/" separated, as ListFileName gives it): the one name it is run, locked and
/// given turns under.
struct FormCommand {
  Request request;
  std::string path;
};

/// The command the form `body` of a POST names, or the answer when there is none
/// to run: status 400 and a one-line reason for a malformed form (a field holding a
/// NUL byte too: no command line can pass one), or error 5 for a FILE that
/// ListFileName refuses.
std::variant<FormCommand, Answer> ReadCommandForm(std::string_view body);

/// What a command whose FILE ListFileName refuses comes to (error 5), or one
/// refused with another file error (`error`).
Outcome RefusedFile(int error = kErrorAccessDenied);

/// What a command whose turn on its list did not come in time comes to (error 32).
Outcome BusyOutcome();

/// The form's answer to `outcome`: the list as the command left it, or
/// `&ok=0&error=<code>&message=<text>` when it failed.
Answer FormAnswer(const Outcome& outcome);

/// `outcome` for the host's log, in plain words: "done", or "failed: error N: why"
/// (for a refused save the reason the command line prints).
std::string OutcomeLog(const Outcome& outcome);

}  // namespace flashtool::host
