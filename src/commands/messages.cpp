/*
 * Turns errors and command results into the texts shown to the user, keeping no state between
 * calls. ErrorMessage picks the wording by the exception's dynamic type and hands file errors on
 * by code; ErrorBoxText is a separate step over that result.
 */
#include "commands/messages.h"

#include <new>

#include "base/errors.h"

namespace flashtool {
namespace {

std::string FileErrorMessage(int code) {
  switch (code) {
    case kErrorFileNotFound:
      return "Datei nicht gefunden";
    case kErrorPathNotFound:
      return "Ungültiger Dateiname";
    case kErrorTooManyOpenFiles:
      return "Zu viele geöffnete Dateien";
    case kErrorAccessDenied:
      return "Dateizugriff verweigert";
    default:
      return "E/A-Fehler " + std::to_string(code);
  }
}

}  // namespace

std::string ErrorMessage(const std::exception& error,
                         std::string (*display_text)(std::string_view)) {
  if (const auto* conversion = dynamic_cast<const ConversionError*>(&error)) {
    std::string text = "'";
    text += display_text != nullptr ? display_text(conversion->text()) : conversion->text();
    text += "' ist kein gültiger Integerwert";
    return text;
  }
  if (const auto* file = dynamic_cast<const FileError*>(&error)) {
    return FileErrorMessage(file->code());
  }
  if (dynamic_cast<const std::bad_alloc*>(&error) != nullptr) return "Zu wenig Arbeitsspeicher";
  return error.what();
}

std::string ErrorBoxText(std::string message) {
  // The cast matters where char is signed: a last byte of 0x80 or more would otherwise compare as
  // negative and get no full stop. "!" (33) and "." (46) stay as they are.
  if (!message.empty() && static_cast<unsigned char>(message.back()) > '.') message += '.';
  return message;
}

std::string InformationMessage() {
  return "Tool für Flash-Anwendungen\rflashtool " FLASHTOOL_YEAR "\r" FLASHTOOL_HOMEPAGE;
}

std::string FileNotFoundMessage(std::string_view work_dir, std::string_view file) {
  std::string text = "file not found ";
  // No separator is put in, so "/w" and "a.txt" would run together as "/wa.txt".
  text += work_dir;
  text += file;
  return text;
}

}  // namespace flashtool
