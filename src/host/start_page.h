// The built-in start page, shown at /flashtool/ and at "/" when the folder has no
// index.html.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/files.h"

namespace flashtool::host {

/// The names of the .swf files directly in the held `folder`, sorted; none when it
/// cannot be listed.
std::vector<std::string> MoviesIn(Folder& folder);

/// Where the start page's script is served (scripts run only from the host's own
/// files there: no inline one).
inline constexpr std::string_view kStartPageScriptPath = "/flashtool/start.js";

/// The page listing `movies`, each linked as `page`?movie=NAME (the page's own
/// address) and playing with Ruffle from /ruffle/ when `with_ruffle`, with the
/// movie's exec calls passed on to POST /flashtool/exec. It is named after the
/// game folder `folder` (its full name, with or without a trailing separator),
/// says that the lists are kept there and how to stop the host, and plays a lone
/// movie at once.
std::string StartPage(const std::vector<std::string>& movies, bool with_ruffle,
                      std::string_view page = "/", std::string_view folder = "");

/// The script the start page runs, served at kStartPageScriptPath.
std::string StartPageScript();

}  // namespace flashtool::host
