#include "base/errors.h"

#include <utility>

namespace flashtool {

// what() is for logs and debuggers; the user's texts are the command layer's.
ConversionError::ConversionError(std::string text)
    : std::runtime_error("not an integer text"), text_(std::move(text)) {}

FileError::FileError(int code, std::string reason)
    : std::runtime_error("file error " + std::to_string(code)),
      code_(code),
      reason_(std::move(reason)) {}

FileAppeared::FileAppeared() : FileError(kErrorSharingViolation) {}

}  // namespace flashtool
