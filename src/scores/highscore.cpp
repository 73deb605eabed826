/*
 * Loads, ranks and saves two kinds of high-score list that differ in layout and order. Entering a
 * score loads the whole list, converts the number texts, finds the place, shifts the lower entries
 * down and writes the whole list back. No table is kept between calls, so the file carries the
 * state.
 */
#include "scores/highscore.h"

#include "base/inttext.h"
#include "vartext/vartext.h"

namespace flashtool {
namespace {

void ResetList(FileSystem& fs, const std::string& path, const ListLayout& layout) {
  fs.SaveFile(path, FormatList(ScoreTable{}, layout));
}

ScoreTable LoadList(FileSystem& fs, const std::string& path, const ListLayout& layout) {
  if (!fs.FileExists(path)) ResetList(fs, path, layout);
  // Only the first kPlaces lines are asked for; the closing "&ok=1" line holds no entry.
  return ParseList(fs.ReadFile(path, kPlaces), layout);
}

// Stores a new entry at `place`, moving the lower ones down. Names are stored
// encoded so that no name can end its value early or break its line.
void PlaceEntry(ScoreTable& table, int place, const std::string& name, int32_t points, int32_t time,
                const std::string& date) {
  // Must come first: stored before the move, the new entry would itself be moved down and the old
  // one lost.
  table.MoveDown(place);
  table.Points[place] = points;
  table.Names[place] = EncodeValue(name);
  table.Times[place] = time;
  table.Dates[place] = date;
}

}  // namespace

void ResetHighscore(FileSystem& fs, const std::string& path) {
  ResetList(fs, path, kScoreListLayout);
}

void CheckHighscore(FileSystem& fs, const std::string& path) {
  if (!fs.FileExists(path)) ResetHighscore(fs, path);
}

ScoreTable LoadHighscore(FileSystem& fs, const std::string& path) {
  return LoadList(fs, path, kScoreListLayout);
}

void SaveHighscore(FileSystem& fs, const std::string& path, const ScoreTable& table) {
  fs.SaveFile(path, FormatList(table, kScoreListLayout));
}

int RankHighscore(const ScoreTable& table, int32_t points) {
  for (int place = 1; place <= kPlaces; ++place) {
    // Empty places hold 0, so 0 points take the first empty one, while -1 finds no place in a
    // fresh list.
    if (points >= table.Points[place]) return place;
  }
  return 0;
}

int EnterHighscore(FileSystem& fs, const std::string& path, const std::string& name,
                   const std::string& points, const std::string& date) {
  ScoreTable table = LoadHighscore(fs, path);
  // A text that is no integer throws here, before the table is changed or saved.
  const int32_t p = StrToInt(points);
  const int place = RankHighscore(table, p);
  if (place == 0) return 0;
  PlaceEntry(table, place, name, p, 0, date);
  SaveHighscore(fs, path, table);
  return place;
}

void ResetHighscore2(FileSystem& fs, const std::string& path) {
  ResetList(fs, path, kTimedListLayout);
}

ScoreTable LoadHighscore2(FileSystem& fs, const std::string& path) {
  return LoadList(fs, path, kTimedListLayout);
}

void SaveHighscore2(FileSystem& fs, const std::string& path, const ScoreTable& table) {
  fs.SaveFile(path, FormatList(table, kTimedListLayout));
}

int RankHighscore2(const ScoreTable& table, int32_t points, int32_t time) {
  for (int place = 1; place <= kPlaces; ++place) {
    const int32_t held = table.Points[place];
    // An empty place needs its own test, since against 20 points its 0 would pass for a better
    // score. Where 12 points are held with time 100, a new 12 with time 95 or 100 goes ahead and
    // one with 101 looks further down.
    if (held == 0 || held > points || (held == points && table.Times[place] >= time)) {
      return place;
    }
  }
  return 0;
}

int EnterHighscore2(FileSystem& fs, const std::string& path, const std::string& name,
                    const std::string& points, const std::string& time, const std::string& date) {
  ScoreTable table = LoadHighscore2(fs, path);
  const int32_t p = StrToInt(points);
  const int32_t t = StrToInt(time);
  const int place = RankHighscore2(table, p, t);
  if (place == 0) return 0;
  PlaceEntry(table, place, name, p, t, date);
  SaveHighscore2(fs, path, table);
  return place;
}

}  // namespace flashtool
