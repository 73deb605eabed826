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

/// The page listing `movies`, each linked as `page`?movie=NAME (the page's own
/// address) and playing with Ruffle from /ruffle/ when `with_ruffle`, with the
/// movie's exec calls passed on to POST /flashtool/exec.
std::string StartPage(const std::vector<std::string>& movies, bool with_ruffle,
                      std::string_view page = "/");

}  // namespace flashtool::host
