/*
 * Turns a score table into the text of a list file and back, one line for each place. The layout's
 * stem and the place number together name a value, so both directions must use the same layout.
 * Texts are written as they stand; encoding them is up to the caller.
 */
#include "scores/scoretable.h"

#include <charconv>
#include <iterator>

#include "base/inttext.h"
#include "base/textfile.h"
#include "vartext/vartext.h"

namespace flashtool {

void ScoreTable::MoveDown(int place) {
  // Runs from the bottom up so that each row is moved on before it is overwritten; the entry on
  // the last place is dropped. The row at `place` is left with moved-from strings and old numbers
  // for the caller to fill.
  for (int n = kPlaces - 1; n >= place; --n) {
    Names[n + 1] = std::move(Names[n]);
    Points[n + 1] = Points[n];
    Times[n + 1] = Times[n];
    Dates[n + 1] = std::move(Dates[n]);
  }
}

namespace {

void AppendNumber(std::string& text, int32_t number) {
  // The longest value, -2147483648, takes 11 characters, so the conversion cannot run out of room.
  char digits[16];
  const auto [end, ec] = std::to_chars(std::begin(digits), std::end(digits), number);
  text.append(digits, end);
}

void AppendPair(std::string& line, std::string_view stem, int place, std::string_view value) {
  line += stem;
  AppendNumber(line, place);
  line += '=';
  line += value;
}

void AppendPair(std::string& line, std::string_view stem, int place, int32_t value) {
  line += stem;
  AppendNumber(line, place);
  line += '=';
  AppendNumber(line, value);
}

}  // namespace

std::string FormatList(const ScoreTable& table, const ListLayout& layout) {
  // The whole text is reserved first: names and dates can be many MB long, and a
  // text that doubles while it grows would need up to three times their size.
  constexpr size_t kMostFixedBytesPerLine = 96;  // stems, numbers, "=" and CR LF
  // Starts with one line's worth for "&ok=1". A line of kTimedListLayout needs at most 63 fixed
  // bytes: 23 for stems, 12 for place numbers, 4 for "=", 22 for two values and 2 for the line
  // end.
  size_t size = kMostFixedBytesPerLine;
  for (int place = 1; place <= kPlaces; ++place) {
    size += table.Names[place].size() + table.Dates[place].size() + kMostFixedBytesPerLine;
  }
  TextWriter writer;
  std::string& text = writer.content();
  text.reserve(size);
  for (int place = 1; place <= kPlaces; ++place) {
    AppendPair(text, layout.name_stem, place, table.Names[place]);
    AppendPair(text, layout.points_stem, place, table.Points[place]);
    if (layout.time_stem) {
      AppendPair(text, *layout.time_stem, place, table.Times[place]);
    }
    AppendPair(text, layout.date_stem, place, table.Dates[place]);
    // The pairs went straight into the writer's text, so this adds only the line end.
    writer.WriteLine("");
  }
  writer.WriteLine("&ok=1");
  // `text` refers to the writer's own string: without the move the whole list would be copied.
  return std::move(text);
}

ScoreTable ParseList(std::string_view content, const ListLayout& layout) {
  ScoreTable table;
  TextReader reader(content);
  for (int place = 1; place <= kPlaces; ++place) {
    const std::string_view line = reader.ReadLine();
    table.Names[place] = ExtractValue(SearchPattern(layout.name_stem, place), line);
    // A missing value gives an empty text, which throws, so a list with too few lines does not
    // load.
    table.Points[place] = StrToInt(ExtractValue(SearchPattern(layout.points_stem, place), line));
    if (layout.time_stem) {
      table.Times[place] = StrToInt(ExtractValue(SearchPattern(*layout.time_stem, place), line));
    }
    table.Dates[place] = ExtractValue(SearchPattern(layout.date_stem, place), line);
  }
  return table;
}

}  // namespace flashtool
