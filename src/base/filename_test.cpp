/*
 * Pins how NativeFileName turns a FILE argument into a path under each PathStyle. The style is
 * passed explicitly, so both sets of rules are tested on whichever platform runs the tests. One
 * table pairs accepted names with their paths; the other holds names that Windows style must
 * refuse.
 */
#include "base/filename.h"

#include <gtest/gtest.h>

#include "base/errors.h"

namespace flashtool {
namespace {

TEST(NativeFileName, NamesAFileInTheWorkingDirectory) {
  // Leading separators of either kind are dropped, so "\\srv\x" becomes "srv\x", and a name with
  // nothing left becomes the directory itself.
  const struct {
    PathStyle style;
    const char* file;
    const char* path;
  } kCases[] = {
      {PathStyle::kPosix, "hs.txt", "hs.txt"},
      {PathStyle::kPosix, "sub\\hs.txt", "sub/hs.txt"},
      {PathStyle::kPosix, "..\\hs.txt", "../hs.txt"},
      {PathStyle::kPosix, "/hs.txt", "hs.txt"},
      {PathStyle::kPosix, "\\\\x/hs.txt", "x/hs.txt"},
      {PathStyle::kPosix, "a:b.txt", "a:b.txt"},
      {PathStyle::kPosix, "", "."},
      {PathStyle::kPosix, "/", "."},
      {PathStyle::kWindows, "hs.txt", "hs.txt"},
      {PathStyle::kWindows, "\\hs.txt", "hs.txt"},
      {PathStyle::kWindows, "\\\\srv\\x", "srv\\x"},
      {PathStyle::kWindows, "/sub\\hs.txt", "sub\\hs.txt"},
      {PathStyle::kWindows, "..\\hs.txt", "..\\hs.txt"},
      {PathStyle::kWindows, "\\", ".\\"},
      {PathStyle::kWindows, "", ".\\"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.file);
    EXPECT_EQ(NativeFileName(c.file, c.style), c.path);
  }
}

TEST(NativeFileName, WindowsRefusesADriveOrAStream) {
  for (const char* file : {"hs.txt:stream", "C:hs.txt", "C:\\hs.txt", ":"}) {
    SCOPED_TRACE(file);
    try {
      NativeFileName(file, PathStyle::kWindows);
      // Reached only when nothing was thrown; without it an accepted name would pass unnoticed.
      ADD_FAILURE() << "accepted";
    } catch (const FileError& error) {
      EXPECT_EQ(error.code(), kErrorInvalidName);
    }
  }
}

}  // namespace
}  // namespace flashtool
