// The score table in memory and the file layout shared by both list kinds.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace flashtool {

/// Places run from 1 (the best rank) to kPlaces.
inline constexpr int kPlaces = 100;

/// One column of the score table, indexed by place.
template <typename T>
class PlaceColumn {
 public:
  T& operator[](int place) { return values_.at(static_cast<size_t>(place - 1)); }
  const T& operator[](int place) const { return values_.at(static_cast<size_t>(place - 1)); }

 private:
  std::array<T, kPlaces> values_{};
};

/// Four columns of 100 places. An empty place holds an empty name, points 0, time 0
/// and an empty date. Moving an entry moves all of its columns.
struct ScoreTable {
  PlaceColumn<std::string> Names;
  PlaceColumn<int32_t> Points;
  PlaceColumn<int32_t> Times;
  PlaceColumn<std::string> Dates;

  /// Moves the entries of places `place` to 99 down by one; place 100's is dropped.
  void MoveDown(int place);
};

/// The keys of one list kind. Each place is one line: name, points, time (only in
/// a kind with a time column) and date, each as stem, place number, "=", value.
struct ListLayout {
  std::string_view name_stem;
  std::string_view points_stem;
  std::optional<std::string_view> time_stem;  // none: the kind has no time column
  std::string_view date_stem;
};

/// The 101 lines of a list file: one per place, then "&ok=1".
std::string FormatList(const ScoreTable& table, const ListLayout& layout);

/// Reads places 1 to 100 from the first 100 lines of a list file, each place from its
/// own line and under its own number; lines beyond them are never looked at. Throws
/// ConversionError when points or time of a place are missing or not integers.
ScoreTable ParseList(std::string_view content, const ListLayout& layout);

}  // namespace flashtool
