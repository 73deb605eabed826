// Test support: the Windows error code a file operation fails with.
#pragma once

#include <functional>

#include "base/errors.h"

namespace flashtool {

/// The code of the FileError that `action` throws; 0 when it throws none.
inline int ErrorCodeOf(const std::function<void()>& action) {
  try {
    action();
  } catch (const FileError& e) {
    return e.code();
  }
  return 0;
}

}  // namespace flashtool
