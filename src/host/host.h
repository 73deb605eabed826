// The HTTP host's own rules, apart from the HTTP library: how a form becomes a
// command and its answer, which files a request may name, what a served file's
// content type is, and the built-in start page. A movie talks to the host the way
// movies always talked to servers: a form-urlencoded POST, variables text back.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace flashtool::host {

/// The most bytes a request body may have.
inline constexpr size_t kMaxBody = 64 * 1024;

/// How many commands run at once; further ones wait their turn in order.
inline constexpr int kCommandsAtOnce = 4;

/// The longest FILE a request may name, in bytes.
inline constexpr size_t kMaxFileName = 255;

/// The folder the host serves: its real path and the text shown as the working
/// directory in messages (with a trailing separator).
struct Folder {
  std::filesystem::path root;
  std::string work_dir;
};

/// What the host answers to one request.
struct Answer {
  int status = 200;
  std::string content_type = "text/plain";
  std::string body;
};

/// The fields of a form-urlencoded body in order, decoded to bytes ("+" is a blank,
/// "%XX" the byte XX; a "%" not followed by two hex digits stays as it is).
std::vector<std::pair<std::string, std::string>> DecodeForm(std::string_view body);

/// `bytes` with every byte but letters, digits and "-_.~" written as %XX.
std::string UrlEncode(std::string_view bytes);

/// Runs the command that the form `body` of a POST names on a file in `folder` and
/// answers with the file's new content, with `&ok=0&error=<code>&message=<text>`
/// when the command failed or FILE is refused (code 5), or with status 400 and a
/// one-line reason for a malformed request.
Answer CommandAnswer(std::string_view body, const Folder& folder);

/// The file a request's `file` names, resolved (symlinks followed), when a request
/// may name it as the file of a command: a relative name ending in ".txt" with no
/// "..", ":" or NUL, at most kMaxFileName bytes, that resolves to a path inside
/// `root` ending in ".txt", and that is a regular file when it exists; nothing
/// otherwise.
std::optional<std::filesystem::path> AllowedListFile(const std::filesystem::path& root,
                                                     std::string_view file);

/// The file that GET `url_path` (decoded, with its leading "/") names under
/// `root`: a regular file inside `root` after symlinks are followed, or nothing.
std::optional<std::filesystem::path> ServedFile(const std::filesystem::path& root,
                                                std::string_view url_path);

/// The content type a Flash runtime expects for a file of that name.
std::string_view ContentType(const std::filesystem::path& file);

/// True when neither `origin` nor `referer` (empty: not sent) names an origin
/// other than http://`host`, the origin the request was addressed to.
bool SameOrigin(std::string_view origin, std::string_view referer, std::string_view host);

/// True when `host`, an address to listen on or a Host header (with or without
/// its port), names this machine's loopback interface: localhost, 127.x.x.x or ::1.
/// A page on another site whose name is made to resolve to 127.0.0.1 (DNS
/// rebinding) sends its own name as Host, and its Origin then matches it.
bool IsLoopbackName(std::string_view host);

/// The built-in start page: the .swf files in `root`, each playing with Ruffle
/// from /ruffle/ when `with_ruffle`.
std::string StartPage(const std::filesystem::path& root, bool with_ruffle);

}  // namespace flashtool::host
