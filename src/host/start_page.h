// The built-in start page, shown at "/" when the folder has no index.html.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace flashtool::host {

/// The names of the .swf files directly in `folder`, sorted; none when it cannot
/// be listed.
std::vector<std::string> MoviesIn(const std::filesystem::path& folder);

/// The page listing `movies`, each playing with Ruffle from /ruffle/ when
/// `with_ruffle`.
std::string StartPage(const std::vector<std::string>& movies, bool with_ruffle);

}  // namespace flashtool::host
