// What the host is asked and what it answers, apart from HTTP and sockets.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace flashtool {
class ReadableFile;
}

namespace flashtool::host {

/// One request, read whole and through the gate.
struct Call {
  std::string method;
  /// The target as sent, query included.
  std::string target;
  std::string body;
  /// The If-None-Match field, for a file with a validator.
  std::string if_none_match;
  /// When its head had come: waits for a list end about kLockWaitMs after this.
  std::chrono::steady_clock::time_point arrived = std::chrono::steady_clock::now();
};

struct Answer {
  int status = 200;
  std::string content_type = "text/plain";
  /// The body, unless `file` is set.
  std::string body;
  /// A file streamed as the body, a piece at a time.
  std::shared_ptr<ReadableFile> file;
  /// Further header fields besides the content type and length.
  std::vector<std::pair<std::string, std::string>> fields;
  /// The Cache-Control field.
  std::string cache_control = "no-cache";
  /// For the log line: what a command did (" command=WORD file=NAME ..."), or empty.
  std::string log;
};

/// `status` with the one-line `reason` as its body.
Answer LineAnswer(int status, std::string reason);

/// `text` for one line of the host's log or console: at most `limit` bytes, with every
/// control character and every byte that is no part of a whole UTF-8 character shown
/// as "?", so that nothing a client sends starts another line or garbles the console.
std::string LogText(std::string_view text, size_t limit = 300);

}  // namespace flashtool::host
