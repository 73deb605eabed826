// The two high-score list kinds and their commands. Every operation works on the
// list file at `path`; errors propagate to the shell.
//
// First kind ("hs_*" commands, kScoreListLayout): name, points, date; the most
// points first.
// Second kind ("hs2_*" commands, the functions ending in 2, kTimedListLayout):
// name, points, time, date; the fewest points first and, at equal points, the
// shorter time first; 0 points mark an empty place.
#pragma once

#include <string>

#include "base/filesystem.h"
#include "scores/scoretable.h"

namespace flashtool {

inline constexpr ListLayout kScoreListLayout{"&n", "&p", std::nullopt, "&d"};
inline constexpr ListLayout kTimedListLayout{"&name", "&punkte", "&zeit", "&datum"};

/// Writes a fresh list: 100 empty places and "&ok=1".
void ResetHighscore(FileSystem& fs, const std::string& path);
/// Writes a fresh list only if no file exists at `path`.
void CheckHighscore(FileSystem& fs, const std::string& path);
/// Loads the list, writing a fresh one first if none exists.
ScoreTable LoadHighscore(FileSystem& fs, const std::string& path);
void SaveHighscore(FileSystem& fs, const std::string& path, const ScoreTable& table);

/// The place a score of `points` takes: the lowest n with points >= Points[n];
/// 0 when no place qualifies.
int RankHighscore(const ScoreTable& table, int32_t points);

/// Ranks and stores a new entry stamped with `date`; `points` is an integer text.
/// Returns the place taken, or 0 when the entry did not qualify (nothing written).
int EnterHighscore(FileSystem& fs, const std::string& path, const std::string& name,
                   const std::string& points, const std::string& date);

void ResetHighscore2(FileSystem& fs, const std::string& path);
ScoreTable LoadHighscore2(FileSystem& fs, const std::string& path);
void SaveHighscore2(FileSystem& fs, const std::string& path, const ScoreTable& table);

/// The place of a second-kind entry: the first n holding 0 points (empty), more
/// points, or equal points and an equal or longer time; 0 when all 100 places hold
/// better entries.
int RankHighscore2(const ScoreTable& table, int32_t points, int32_t time);

/// As EnterHighscore, for the second kind; `time` is an integer text.
int EnterHighscore2(FileSystem& fs, const std::string& path, const std::string& name,
                    const std::string& points, const std::string& time, const std::string& date);

}  // namespace flashtool
