// The step from a movie's form to a command and back: the fields a command word
// needs, the file it may name, and the answer a movie reads as variables.
#pragma once

#include <string>
#include <string_view>
#include <variant>

#include "commands/commands.h"
#include "host/answer.h"

namespace flashtool::host {

/// A command a form asked for, and the name its file takes turns under.
struct FormCommand {
  Request request;
  std::string turn_key;
};

/// The command the form `body` of a POST names, or the answer when there is none
/// to run: status 400 and a one-line reason for a malformed form (a field holding a
/// NUL byte too: no command line can pass one), or error 5 for a FILE that
/// ListFileName refuses.
std::variant<FormCommand, Answer> ReadCommandForm(std::string_view body);

/// Runs `request` and answers with its file's new content, or with
/// `&ok=0&error=<code>&message=<text>` when it failed.
Answer RunFormCommand(const Request& request, const Services& services);

/// The answer of a command whose turn did not come in time (error 32).
Answer BusyAnswer();

}  // namespace flashtool::host
