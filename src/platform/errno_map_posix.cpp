/*
 * Translates errno values through a fixed table, so that POSIX failures carry the same codes as
 * Windows ones.
 */
#include <cerrno>

#include "base/errors.h"
#include "platform/errno_map.h"

namespace flashtool {

int WindowsErrorCode(int posix_errno) {
  struct Mapping {
    int posix;
    int windows;
  };
  // Several errno values may share one code, so the mapping cannot be reversed: EACCES, EPERM,
  // EISDIR and EROFS all become 5.
  static constexpr Mapping kTable[] = {
      {ENOENT, kErrorFileNotFound},
      {ENOTDIR, kErrorPathNotFound},
      {EMFILE, kErrorTooManyOpenFiles},
      {ENFILE, kErrorTooManyOpenFiles},
      {EACCES, kErrorAccessDenied},
      {EPERM, kErrorAccessDenied},
      {EISDIR, kErrorAccessDenied},
      {EROFS, kErrorAccessDenied},
      {EWOULDBLOCK, kErrorSharingViolation},
      {ETXTBSY, kErrorSharingViolation},
      {ENOSPC, kErrorDiskFull},
      {EDQUOT, kErrorDiskFull},
      {ENAMETOOLONG, kErrorFilenameTooLong},
      {EBADF, 6},     // ERROR_INVALID_HANDLE
      {ENOMEM, 8},    // ERROR_NOT_ENOUGH_MEMORY
      {EXDEV, 17},    // ERROR_NOT_SAME_DEVICE
      {ENXIO, 21},    // ERROR_NOT_READY
      {ENODEV, 21},   // ERROR_NOT_READY
      {EEXIST, 80},   // ERROR_FILE_EXISTS
      {EINVAL, 87},   // ERROR_INVALID_PARAMETER
      {EBUSY, 170},   // ERROR_BUSY
      {EFBIG, 223},   // ERROR_FILE_TOO_LARGE
      {EIO, 1117},    // ERROR_IO_DEVICE
      {ELOOP, 1921},  // ERROR_CANT_RESOLVE_FILENAME
      {ENOTSUP, 50},  // ERROR_NOT_SUPPORTED
      {E2BIG, 234},   // ERROR_MORE_DATA
      {ERANGE, 234},  // ERROR_MORE_DATA
  };
  // The first match wins. Unlike case labels, rows may repeat a value, which matters where a
  // platform gives two errno names one number.
  for (const Mapping& m : kTable) {
    if (m.posix == posix_errno) return m.windows;
  }
  // Anything without a row ends here, even 0, so call this only after a failure.
  return 31;  // ERROR_GEN_FAILURE
}

}  // namespace flashtool
