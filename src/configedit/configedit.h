// Changing one value in an existing variables file, such as a settings file.
#pragma once

#include <string>
#include <string_view>

#include "base/filesystem.h"

namespace flashtool {

enum class ConfigResult {
  kChanged,
  kKeyNotFound,   // nothing written
  kFileNotFound,  // nothing written, nothing created
};

/// Sets the value of `key` in the variables file at `path`. The file's lines are
/// joined (line ends dropped; a LF alone is a character) and the value after the
/// first "&key=" (case-sensitive) is replaced up to the next "&" or the end of the
/// text; the joined text is written back with no line end. Bytes from the first
/// Ctrl+Z on are kept unchanged after it. The new value is stored encoded (see
/// EncodeValue).
ConfigResult SetConfigValue(FileSystem& fs, const std::string& path, std::string_view key,
                            std::string_view value);

/// The new content of a variables file, as parts whose concatenation is the file.
struct ConfigRewrite {
  std::string_view before, value, after, tail;
};

/// Joins the lines of `content` in place and splices `value` (already encoded) in
/// as the value of `key`; the parts point into `content` and `value`. Returns false,
/// leaving `out` alone, when "&key=" does not occur before the first Ctrl+Z.
bool RewriteConfig(std::string& content, std::string_view key, std::string_view value,
                   ConfigRewrite& out);

}  // namespace flashtool
