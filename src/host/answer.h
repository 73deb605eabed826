// What the host answers to one request, apart from HTTP.
#pragma once

#include <memory>
#include <string>

#include "host/folder_shim.h"

namespace flashtool::host {

struct Answer {
  int status = 200;
  std::string content_type = "text/plain";
  /// The body, unless `file` is set.
  std::string body;
  /// A file streamed as the body.
  std::unique_ptr<ReadableFile> file;
};

/// `status` with the one-line `reason` as its body.
Answer LineAnswer(int status, std::string reason);

}  // namespace flashtool::host
