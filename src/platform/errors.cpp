/*
 * Turns error codes and rejected texts into the messages that the exceptions carry from
 * construction on.
 */
#include "platform/errors.h"

#include <utility>

namespace flashtool {

// The base is initialised before text_, so the message is built before the text is moved away.
ConversionError::ConversionError(std::string text)
    : std::runtime_error(ConversionErrorMessage(text)), text_(std::move(text)) {}

FileError::FileError(int code) : std::runtime_error(FileErrorMessage(code)), code_(code) {}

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
    // Codes without wording keep their number: 32 gives "E/A-Fehler 32".
    default:
      return "E/A-Fehler " + std::to_string(code);
  }
}

std::string ConversionErrorMessage(const std::string& text) {
  return "'" + text + "' ist kein gültiger Integerwert";
}

}  // namespace flashtool
