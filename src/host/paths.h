// Which files a request may name. These are rules on the names alone: where a
// name leads is decided by the held folder (a link or ".." leaving it is refused
// there, by the kernel), so that the file checked is the file used.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace flashtool::host {

/// The longest FILE a request may name, in bytes.
inline constexpr size_t kMaxFileName = 255;

/// The name, "/" separated, under which a command may use the list or settings
/// file `file` names: a relative name ending in ".txt" (any case) with no empty,
/// "." or ".." part, no ":" or NUL, at most kMaxFileName bytes; "\" separates
/// folders as on the command line. Nothing otherwise.
std::optional<std::string> ListFileName(std::string_view file);

/// The name, "/" separated, that GET `url_path` (decoded, with its leading "/")
/// names: the same rules but any extension, and a "\" is refused. Nothing
/// otherwise.
std::optional<std::string> ServedName(std::string_view url_path);

/// The content type a Flash runtime expects for a file of that name.
std::string_view ContentType(std::string_view name);

/// True when `a` and `b` are the same text ignoring the case of ASCII letters.
bool EqualsNoCase(std::string_view a, std::string_view b);

}  // namespace flashtool::host
