// Date text: today's local date in the user's short date format.
#pragma once

#include <string>

namespace flashtool {

/// Today's date as the user's regional settings write a short date (19.06.2004
/// under German settings). On POSIX that is the LC_TIME locale's %x; where that
/// locale is C or POSIX, ISO 8601 (2004-06-19), since %x there has a two-digit year.
/// The program sets LC_TIME from the environment once at start-up.
std::string DateText();

}  // namespace flashtool
