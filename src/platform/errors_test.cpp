/*
 * Checks message and code together through FileError, covering the four worded codes and three
 * that fall back to the number.
 */
#include "platform/errors.h"

#include <gtest/gtest.h>

namespace flashtool {
namespace {

TEST(FileErrorMessage, NamesTheKnownCodesAndNumbersTheRest) {
  const struct {
    int code;
    const char* message;
  } kCases[] = {
      {2, "Datei nicht gefunden"},
      {3, "Ungültiger Dateiname"},
      {4, "Zu viele geöffnete Dateien"},
      {5, "Dateizugriff verweigert"},
      {32, "E/A-Fehler 32"},
      {112, "E/A-Fehler 112"},
      {0, "E/A-Fehler 0"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.code);
    // The std::string makes this compare contents; two char pointers would be compared by address.
    EXPECT_EQ(FileError(c.code).what(), std::string(c.message));
    EXPECT_EQ(FileError(c.code).code(), c.code);
  }
}

}  // namespace
}  // namespace flashtool
