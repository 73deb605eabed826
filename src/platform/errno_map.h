// POSIX backend: the one table from errno values to Windows system error codes.
#pragma once

namespace flashtool {

/// The Windows system error code nearest to a POSIX errno value.
int WindowsErrorCode(int posix_errno);

}  // namespace flashtool
