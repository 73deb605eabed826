// Text encodings. The program's own texts are UTF-8 in the source; bytes taken from
// the command line or from files are the system's 8-bit text and pass unchanged
// into files. Only what is shown to the user is converted.
#pragma once

#include <string>
#include <string_view>

namespace flashtool {

/// Converts 8-bit text from the command line or a file to UTF-8 for display
/// (the ANSI code page on Windows; unchanged on POSIX).
std::string ExternalToUtf8(std::string_view bytes);

}  // namespace flashtool
