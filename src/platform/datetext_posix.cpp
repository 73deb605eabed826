#include <clocale>
#include <cstring>
#include <ctime>

#include "platform/datetext.h"

namespace flashtool {

std::string DateText() {
  // The program sets the user's locale once at start-up; this only asks which it is.
  const char* locale = std::setlocale(LC_TIME, nullptr);
  const bool plain = locale == nullptr || std::strcmp(locale, "C") == 0 ||
                     std::strcmp(locale, "POSIX") == 0 || std::strncmp(locale, "C.", 2) == 0;
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char buffer[128];
  const size_t n = std::strftime(buffer, sizeof buffer, plain ? "%Y-%m-%d" : "%x", &local);
  return std::string(buffer, n);
}

}  // namespace flashtool
