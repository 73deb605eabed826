/*
 * Judges names by their text alone, without touching the disk. ListFileName and ServedName add
 * their own conditions and then share RelativeName, which yields the "/"-joined form.
 * WindowsNameError is a separate check that expects a name already in that form, and ContentType
 * looks just at the extension.
 */
#include "exchange/paths.h"

#include <algorithm>
#include <array>
#include <utility>

#include "base/errors.h"

namespace flashtool::host {
namespace {

// Changes ASCII letters alone, independent of the locale, so code page bytes from 0x80 up compare
// exactly.
char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Splits at `separators` and refuses empty, "." and ".." parts, so that a name
// can only lead down; joins with "/".
std::optional<std::string> RelativeName(std::string_view name, std::string_view separators) {
  // A ":" could name a drive or an alternate stream on Windows, and a NUL would cut the name short
  // in calls that take C strings.
  if (name.empty() || name.size() > kMaxFileName || name.find('\0') != std::string_view::npos ||
      name.find(':') != std::string_view::npos) {
    return std::nullopt;
  }
  std::string joined;
  size_t start = 0;
  for (;;) {
    const size_t end = name.find_first_of(separators, start);
    // At the last part `end` is npos, and substr clamps the huge length to the rest of the name.
    const std::string_view part = name.substr(start, end - start);
    // The empty part also catches a leading, trailing or doubled separator: "/a.txt", "a/" and
    // "a//b.txt" all fail here.
    if (part.empty() || part == "." || part == "..") return std::nullopt;
    if (!joined.empty()) joined += '/';
    joined += part;
    if (end == std::string_view::npos) return joined;
    start = end + 1;
  }
}

// A name Windows takes for a device, whatever its extension ("CON.txt" is CON).
bool IsDeviceName(std::string_view part) {
  static constexpr std::array<std::string_view, 4> kDevices = {"con", "prn", "aux", "nul"};
  const std::string_view stem = part.substr(0, part.find('.'));
  // Windows also drops blanks before the extension ("CON .txt").
  const std::string_view base = stem.substr(0, stem.find_last_not_of(' ') + 1);
  // For an empty or all-blank stem find_last_not_of gives npos, and adding 1 wraps to 0, so `base`
  // is empty and matches no device.
  for (std::string_view device : kDevices) {
    if (EqualsNoCase(base, device)) return true;
  }
  // Exactly one digit from 1 to 9 counts: "com1" is a device, "com0" and "com10" are not.
  return base.size() == 4 &&
         (EqualsNoCase(base.substr(0, 3), "com") || EqualsNoCase(base.substr(0, 3), "lpt")) &&
         base[3] >= '1' && base[3] <= '9';
}

bool WindowsCanHold(std::string_view part) {
  // The empty test must come first, because back() on an empty view is undefined.
  if (part.empty() || part.back() == '.' || part.back() == ' ' || IsDeviceName(part)) return false;
  // Without the unsigned cast, bytes from 0x80 up could be negative and pass for control
  // characters.
  return std::none_of(part.begin(), part.end(), [](char c) {
    return static_cast<unsigned char>(c) < 32 ||
           std::string_view("<>\"|?*").find(c) != std::string_view::npos;
  });
}

}  // namespace

int WindowsNameError(std::string_view name) {
  for (size_t start = 0;;) {
    const size_t end = name.find('/', start);
    if (!WindowsCanHold(name.substr(start, end - start))) return kErrorInvalidName;
    if (end == std::string_view::npos) return 0;
    start = end + 1;
  }
}

bool EqualsNoCase(std::string_view a, std::string_view b) {
  // The sizes are compared first because std::equal reads as many characters of `b` as `a` has.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                            [](char x, char y) { return Lower(x) == Lower(y); });
}

bool IsListName(std::string_view name) {
  // The length test also keeps size() - 4 from wrapping on short names.
  return name.size() > 4 && EqualsNoCase(name.substr(name.size() - 4), ".txt");
}

std::optional<std::string> ListFileName(std::string_view file) {
  if (!IsListName(file)) return std::nullopt;
  return RelativeName(file, "/\\");
}

std::optional<std::string> ServedName(std::string_view url_path) {
  if (url_path.empty() || url_path.front() != '/') return std::nullopt;
  // For "/" alone this leaves an empty name, which RelativeName refuses.
  url_path.remove_prefix(1);
  // A "\" would separate folders on Windows; in a URL it is refused everywhere.
  if (url_path.find('\\') != std::string_view::npos) return std::nullopt;
  return RelativeName(url_path, "/");
}

std::string_view ContentType(std::string_view name) {
  static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
      {".swf", "application/x-shockwave-flash"},
      {".txt", "text/plain"},
      {".wasm", "application/wasm"},
      {".js", "text/javascript"},
      {".html", "text/html; charset=utf-8"},
      {".htm", "text/html; charset=utf-8"},
      {".json", "application/json"},
  };
  const size_t slash = name.rfind('/');
  const std::string_view base = slash == std::string_view::npos ? name : name.substr(slash + 1);
  const size_t dot = base.rfind('.');
  // The last dot of the last part decides, so "a.swf.txt" is text; a dot in front, as in ".js",
  // starts no extension.
  if (dot != std::string_view::npos && dot > 0) {
    for (const auto& [suffix, type] : kTypes) {
      if (EqualsNoCase(base.substr(dot), suffix)) return type;
    }
  }
  return "application/octet-stream";
}

}  // namespace flashtool::host
