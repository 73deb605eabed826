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

/// Whether `name` is a list's (or settings file's) name: it ends in ".txt", in any
/// case, after at least one character.
bool IsListName(std::string_view name);

/// The name, "/" separated, under which a command may use the list or settings
/// file `file` names: a relative name ending in ".txt" (any case) with no empty,
/// "." or ".." part, no ":" or NUL, at most kMaxFileName bytes; "\" separates
/// folders as on the command line. Nothing otherwise.
std::optional<std::string> ListFileName(std::string_view file);

/// 0 when Windows can keep a file under every part of `name` (a list name as
/// ListFileName gives it, in the code page's bytes), otherwise the error the Windows
/// program meets, kErrorInvalidName (123): a character Windows forbids in names
/// (`< > " | ? *`, a control character; a character outside the code page arrives
/// as "?"), a part ending in "." or " " (which Windows would drop), or a device name
/// (CON, PRN, AUX, NUL, COM1-COM9, LPT1-LPT9, with or without an extension). "#" is
/// a name's own character on Windows and is kept.
int WindowsNameError(std::string_view name);

/// The name, "/" separated, that GET `url_path` (decoded, with its leading "/")
/// names: the same rules but any extension, and a "\" is refused. Nothing
/// otherwise.
std::optional<std::string> ServedName(std::string_view url_path);

/// The content type a Flash runtime expects for a file of that name.
std::string_view ContentType(std::string_view name);

/// True when `a` and `b` are the same text ignoring the case of ASCII letters.
bool EqualsNoCase(std::string_view a, std::string_view b);

}  // namespace flashtool::host
