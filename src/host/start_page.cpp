/*
 * Builds the start page in two halves, HTML made on the host and a script run by the browser.
 * MoviesIn picks the playable names out of a folder, and StartPage writes them as links whose
 * query string carries the chosen movie. The text from StartPageScript reads that query back, or
 * the lone link in the list, and starts the player. The element ids "movies" and "player" and the
 * query key "movie" tie the halves together and must change in both.
 */
#include "host/start_page.h"

#include <algorithm>
#include <string_view>
#include <system_error>

#include "base/errors.h"
#include "exchange/exec_bridge.h"
#include "exchange/form.h"
#include "exchange/paths.h"

namespace flashtool::host {
namespace {

// Escapes text for element content and for double-quoted attributes; a single quote passes
// unchanged, so keep attributes in double quotes.
std::string Html(std::string_view text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

}  // namespace

std::vector<std::string> MoviesIn(Folder& folder) {
  std::vector<std::string> movies;
  try {
    for (std::string& name : folder.List()) {
      // A bare ".swf" has size 4 and is skipped; "a.SWF" has 5 and passes, as case is ignored.
      if (name.size() <= 4 ||
          !EqualsNoCase(std::string_view(name).substr(name.size() - 4), ".swf")) {
        continue;
      }
      try {
        // Called only for its exception: one unsuitable entry is skipped, while a failing List()
        // empties the whole result.
        folder.FinalName(name);  // a regular file (through any link), not a folder
      } catch (const FileError&) {
        continue;
      }
      movies.push_back(std::move(name));
    }
  } catch (const FileError&) {
    return {};
  }
  std::sort(movies.begin(), movies.end());
  return movies;
}

std::string StartPage(const std::vector<std::string>& movies, bool with_ruffle,
                      std::string_view page_path, std::string_view folder) {
  std::string_view path = folder;
  while (path.size() > 1 && (path.back() == '/' || path.back() == '\\')) path.remove_suffix(1);
  // "/srv/games/" gives "games"; without a separator, npos + 1 wraps to 0 and the whole text is
  // the name.
  std::string_view name = path.substr(path.find_last_of("/\\") + 1);
  // Reached for an empty folder and for "/", which the trimming above leaves whole.
  if (name.empty()) name = "Games";
  std::string page = "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>" + Html(name) +
                     "</title>\n"
                     "<style>body{font-family:sans-serif;margin:1em}#player{width:800px;height:"
                     "600px}</style></head><body>\n<h1>" +
                     Html(name) + "</h1>\n<ul id=\"movies\">\n";
  for (const std::string& movie : movies) {
    // The name is written twice with different encodings, for the URL query and for the visible
    // text.
    page += "<li><a href=\"" + Html(page_path) + "?movie=" + UrlEncode(movie) + "\">" +
            Html(movie) + "</a></li>\n";
  }
  page += "</ul>\n";
  if (movies.empty()) page += "<p>No .swf files in this folder.</p>\n";
  page +=
      "<p id=\"about\">High scores and settings are kept in the .txt files of the game "
      "folder " +
      Html(path) +
      ". To stop playing here, press Ctrl+C in the flashtool-host window or close "
      "it.</p>\n";
  // This branch closes the document itself, so neither player element nor scripts are sent.
  if (!with_ruffle) {
    page +=
        "<p>To play a movie here, start flashtool-host with --ruffle DIR, the folder of "
        "Ruffle's self-hosted web files.</p>\n</body></html>\n";
    return page;
  }
  // Order matters: the start script looks for the list, the player element and window.RufflePlayer
  // as soon as it runs.
  page +=
      "<div id=\"player\"></div>\n<script src=\"/ruffle/ruffle.js\"></script>\n"
      "<script src=\"" +
      std::string(kStartPageScriptPath) + "\"></script>\n</body></html>\n";
  return page;
}

// An address with ?movie= wins over the list; without it, two links or none start nothing.
std::string StartPageScript() {
  // The movie comes from the address or the page's one link, never from text written
  // into the script.
  return std::string(ExecBridgeScript()) +
         "const links = document.querySelectorAll('#movies a');\n"
         "const movie = new URLSearchParams(location.search).get('movie') ||\n"
         "  (links.length === 1 ? new URL(links[0].href).searchParams.get('movie') : null);\n"
         "if (movie && window.RufflePlayer) {\n"
         "  document.title = movie.replace(/\\.swf$/i, '');\n"
         "  window.RufflePlayer = window.RufflePlayer || {};\n"
         "  window.RufflePlayer.config = {publicPath: '/ruffle/', autoplay: 'on',\n"
         "    unmuteOverlay: 'hidden', splashScreen: false, letterbox: 'on',\n"
         "    allowScriptAccess: true};\n"
         "  const player = window.RufflePlayer.newest().createPlayer();\n"
         "  flashtoolBridgeExec(player);\n"
         "  player.style.width = '100%';\n  player.style.height = '100%';\n"
         "  document.getElementById('player').appendChild(player);\n"
         "  (player.ruffle ? player.ruffle() : player).load('/' + encodeURIComponent(movie));\n"
         "}\n";
}

}  // namespace flashtool::host
