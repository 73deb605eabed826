// Every text the user is shown, in one table: the error messages, the information
// message and the missing-file message. UTF-8, apart from bytes of the user's own
// that a message quotes.
#pragma once

#include <exception>
#include <string>
#include <string_view>

namespace flashtool {

/// The message for an error that stopped a command: a conversion error quotes the
/// text; a file error is named by its code ("Datei nicht gefunden", ...,
/// "E/A-Fehler 32"). `display_text` turns the quoted text into UTF-8 (null: as it is).
std::string ErrorMessage(const std::exception& error,
                         std::string (*display_text)(std::string_view) = nullptr);

/// The text of the error box: the message, with "." appended when its last
/// character has a code greater than that of ".".
std::string ErrorBoxText(std::string message);

/// The three lines, separated by CR, shown when no command is given.
std::string InformationMessage();

/// The text shown when the file to edit is missing: "file not found ", the
/// working directory and FILE.
std::string FileNotFoundMessage(std::string_view work_dir, std::string_view file);

}  // namespace flashtool
