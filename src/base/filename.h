// FILE, as a caller names it (argument 2, a form field, an exec string), turned
// into a path relative to the working directory. Pure text: no file is touched.
#pragma once

#include <string>

namespace flashtool {

/// Whose rules a path follows.
enum class PathStyle {
  kPosix,    // "/" separates; each "\" of FILE becomes "/"
  kWindows,  // "\" and "/" both separate; a ":" (a drive or a stream) is refused
};

/// The style of the machine the program was built for.
#ifdef _WIN32
inline constexpr PathStyle kNativePathStyle = PathStyle::kWindows;
#else
inline constexpr PathStyle kNativePathStyle = PathStyle::kPosix;
#endif

/// `file_name` as a path relative to the working directory: leading separators
/// are dropped (FILE is appended to the directory, so they only repeat the one
/// that ends it), and no name at all is the working directory itself ("." or
/// ".\"). Windows style refuses a ":" with FileError(123).
std::string NativeFileName(std::string file_name, PathStyle style = kNativePathStyle);

}  // namespace flashtool
