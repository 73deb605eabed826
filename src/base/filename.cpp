/*
 * Turns a caller's file name into a relative path by text alone, throwing on a colon in Windows
 * style.
 */
#include "base/filename.h"

#include <algorithm>

#include "base/errors.h"

namespace flashtool {

std::string NativeFileName(std::string file_name, PathStyle style) {
  if (style == PathStyle::kWindows) {
    // A drive or a stream name cannot follow a directory.
    if (file_name.find(':') != std::string::npos) throw FileError(kErrorInvalidName);
    const size_t start = file_name.find_first_not_of("\\/");
    return start == std::string::npos ? ".\\" : file_name.substr(start);
  }
  // Converting first lets one search drop both kinds of leading separator: "\/a\b" becomes
  // "//a/b", then "a/b".
  std::replace(file_name.begin(), file_name.end(), '\\', '/');
  const size_t start = file_name.find_first_not_of('/');
  return start == std::string::npos ? "." : file_name.substr(start);
}

}  // namespace flashtool
