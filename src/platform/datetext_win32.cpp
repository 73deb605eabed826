#include <windows.h>

#include "platform/datetext.h"
#include "platform/win32_text.h"

namespace flashtool {

// The date goes into files next to names from the command line, which are ANSI
// code page bytes, so it is written in that code page too.
std::string DateText() {
  const int n = GetDateFormatW(LOCALE_USER_DEFAULT, DATE_SHORTDATE, nullptr, nullptr, nullptr, 0);
  if (n <= 1) return {};
  std::wstring wide(static_cast<size_t>(n), L'\0');
  const int written =
      GetDateFormatW(LOCALE_USER_DEFAULT, DATE_SHORTDATE, nullptr, nullptr, wide.data(), n);
  if (written <= 1) return {};
  wide.resize(static_cast<size_t>(written - 1));  // without the terminating NUL
  return Narrow(CP_ACP, wide);
}

}  // namespace flashtool
