/*
 * Checks the ranking, the file text and the entering of scores for both list kinds. The ranking
 * tests build tables in memory and call the rank functions alone. The others go through text or a
 * MemoryFileSystem, whose contents, write count and injected failure show what reached the file
 * and what did not.
 */
#include "scores/highscore.h"

#include <gtest/gtest.h>

#include <vector>

#include "base/errors.h"
#include "base/textfile.h"
#include "testing/memory_files.h"

namespace flashtool {
namespace {

const std::string kPath = "/w/hs.txt";

// The time defaults to 0 so that cases for the first kind can give points alone.
struct Entry {
  int32_t points;
  int32_t time = 0;
};

// Fills the places from 1 on and leaves the rest empty, so it takes at most kPlaces entries. Each
// name carries its starting place ("p1", "p2"), which lets a test see where a row has moved.
ScoreTable TableOf(const std::vector<Entry>& entries) {
  ScoreTable table;
  int place = 1;
  for (const Entry& e : entries) {
    table.Names[place] = std::string(1, 'p').append(std::to_string(place));
    table.Points[place] = e.points;
    table.Times[place] = e.time;
    ++place;
  }
  return table;
}

std::vector<Entry> Repeated(int count, Entry entry) {
  return std::vector<Entry>(static_cast<size_t>(count), entry);
}

// Five positive scores leave place 6 as the first one a 0 can take, and 99 entries of 9 leave only
// place 100. In the unsorted list 20 stops at the 10 on place 1 and never looks at the 50.
TEST(RankHighscore, MostPointsFirstNewEntryAheadOfEqualOnes) {
  const struct {
    const char* name;
    std::vector<Entry> entries;
    int32_t points;
    int place;
  } kCases[] = {
      {"fresh list", std::vector<Entry>{}, 0, 1},
      {"ahead of equal score", std::vector<Entry>{{500}, {300}, {100}}, 100, 3},
      {"zero after positive scores", std::vector<Entry>{{5}, {4}, {3}, {2}, {1}}, 0, 6},
      {"negative into fresh list", std::vector<Entry>{}, -1, 0},
      {"unsorted list: first place not better", std::vector<Entry>{{10}, {50}}, 20, 1},
      {"full list of better scores", Repeated(kPlaces, {1000}), 999, 0},
      {"last place", Repeated(kPlaces - 1, {9}), 0, 100},
      {"most negative", std::vector<Entry>{}, INT32_MIN, 0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(RankHighscore(TableOf(c.entries), c.points), c.place);
  }
}

// The entry {0, 5} is empty because of its points, whatever its time. A held -5 is neither empty
// nor more than 0, so 0 points pass it and take the empty place 2.
TEST(RankHighscore2, FewestPointsThenShortestTimeFirst) {
  const std::vector<Entry> three{{10, 80}, {12, 100}, {15, 40}};
  const struct {
    const char* name;
    std::vector<Entry> entries;
    int32_t points, time;
    int place;
  } kCases[] = {
      {"shorter time at equal points", three, 12, 95, 2},
      {"equal points and time", three, 12, 100, 2},
      {"longer time at equal points", three, 12, 101, 3},
      {"first empty place", std::vector<Entry>{{10}, {15}}, 20, 0, 3},
      {"zero points count as empty", std::vector<Entry>{{10}, {0, 5}, {30}}, 50, 0, 2},
      {"zero points take place 1", std::vector<Entry>{{3}, {4}}, 0, 0, 1},
      {"negative place 1 beats zero", std::vector<Entry>{{-5}}, 0, 0, 2},
      {"negative beats every positive", std::vector<Entry>{{1}, {2}}, -7, 0, 1},
      {"place 100 when free", Repeated(kPlaces - 1, {1, 1}), 2, 0, 100},
      {"full list of better entries", Repeated(kPlaces, {1, 1}), 2, 0, 0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(RankHighscore2(TableOf(c.entries), c.points, c.time), c.place);
  }
}

TEST(ListFile, FreshListsHaveTheirExactLines) {
  MemoryFileSystem fs;
  ResetHighscore(fs, kPath);
  TextReader first(fs.files[kPath]);
  EXPECT_EQ(first.ReadLine(), "&n1=&p1=0&d1=");
  // Skips the lines of places 2 to 99, so that the next one read is place 100.
  for (int i = 2; i < 100; ++i) first.ReadLine();
  EXPECT_EQ(first.ReadLine(), "&n100=&p100=0&d100=");
  EXPECT_EQ(first.ReadLine(), "&ok=1");
  EXPECT_TRUE(first.Eof());
  // ReadLine leaves out the line end, so it is checked on the raw text: 13 characters, then CR LF.
  EXPECT_EQ(fs.files[kPath].substr(0, 15), "&n1=&p1=0&d1=\r\n");

  ResetHighscore2(fs, kPath);
  TextReader second(fs.files[kPath]);
  EXPECT_EQ(second.ReadLine(), "&name1=&punkte1=0&zeit1=0&datum1=");
  for (int i = 2; i < 100; ++i) second.ReadLine();
  EXPECT_EQ(second.ReadLine(), "&name100=&punkte100=0&zeit100=0&datum100=");
  EXPECT_EQ(second.ReadLine(), "&ok=1");
  // The last line is 5 characters and CR LF, 7 in all, and nothing may follow it.
  EXPECT_EQ(fs.files[kPath].size(), fs.files[kPath].find("&ok=1") + 7);
}

TEST(ListFile, ParseReadsEachPlaceFromItsOwnLine) {
  ScoreTable table;
  table.Names[1] = "Anna";
  table.Points[1] = -3;
  table.Times[1] = 95;
  table.Dates[1] = "19.06.2004";
  table.Names[100] = "Last";
  table.Points[100] = 1;
  for (const ListLayout* layout : {&kScoreListLayout, &kTimedListLayout}) {
    const ScoreTable back = ParseList(FormatList(table, *layout), *layout);
    EXPECT_EQ(back.Names[1], "Anna");
    EXPECT_EQ(back.Points[1], -3);
    // The first layout has no time column, so the 95 is not written and the time reads back as 0.
    EXPECT_EQ(back.Times[1], layout == &kTimedListLayout ? 95 : 0);
    EXPECT_EQ(back.Dates[1], "19.06.2004");
    EXPECT_EQ(back.Names[100], "Last");
  }
  // A line carrying another place's number leaves the points missing.
  std::string content = FormatList(ScoreTable{}, kScoreListLayout);
  // Replaces the text up to the CR and keeps the line end, so the other places stay on their own
  // lines.
  content.replace(0, content.find('\r'), "&n2=X&p2=5&d2=");
  EXPECT_THROW(ParseList(content, kScoreListLayout), ConversionError);
}

TEST(ListFile, BrokenPointsFailWithTheirText) {
  const struct {
    const char* content;
    const char* text;
  } kCases[] = {
      {"&n1=A&p1=12a&d1=\r\n", "12a"}, {"&n1=A&d1=\r\n", ""}, {"", ""},  // fewer than 100 lines
  };
  // Place 1 already fails in each case, so the lines missing after it play no part.
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.content);
    // Caught by hand rather than with EXPECT_THROW because the text held by the error is checked
    // too.
    try {
      ParseList(c.content, kScoreListLayout);
      ADD_FAILURE();
    } catch (const ConversionError& e) {
      EXPECT_EQ(e.text(), c.text);
    }
  }
}

// The test framework makes a new fixture for each test, so each starts with no files and a write
// count of 0.
class EnterTest : public ::testing::Test {
 protected:
  MemoryFileSystem fs_;
};

TEST_F(EnterTest, MissingListIsCreatedAndTheEntryTakesPlaceOne) {
  EXPECT_EQ(EnterHighscore(fs_, kPath, "Anna", "120", "14.12.2026"), 1);
  const ScoreTable table = LoadHighscore(fs_, kPath);
  EXPECT_EQ(table.Names[1], "Anna");
  EXPECT_EQ(table.Points[1], 120);
  EXPECT_EQ(table.Dates[1], "14.12.2026");
  EXPECT_EQ(table.Points[2], 0);
  EXPECT_EQ(fs_.writes, 2);  // the fresh list, then the entry
}

TEST_F(EnterTest, LowerEntriesMoveDownWithAllColumnsAndPlaceHundredIsDropped) {
  ScoreTable table = TableOf({{500}, {300}, {100}});
  // A name with 0 points, there only to show that the empty place 99 has replaced this row after
  // the move.
  table.Names[100] = "dropped";
  table.Points[100] = 0;
  SaveHighscore(fs_, kPath, table);
  // The new 100 goes ahead of the equal one, so the old third row is expected on place 4 with its
  // name and points.
  EXPECT_EQ(EnterHighscore(fs_, kPath, "New", "100", "d"), 3);
  const ScoreTable after = LoadHighscore(fs_, kPath);
  EXPECT_EQ(after.Names[3], "New");
  EXPECT_EQ(after.Names[4], "p3");
  EXPECT_EQ(after.Points[4], 100);
  EXPECT_EQ(after.Names[100], "");
}

TEST_F(EnterTest, NothingIsWrittenWhenNoPlaceQualifiesOrPointsAreBroken) {
  ResetHighscore(fs_, kPath);
  const std::string fresh = fs_.files[kPath];
  EXPECT_EQ(EnterHighscore(fs_, kPath, "Neg", "-1", "d"), 0);
  EXPECT_THROW(EnterHighscore(fs_, kPath, "X", "12a", "d"), ConversionError);
  EXPECT_EQ(fs_.files[kPath], fresh);
  // The one write is the reset; neither attempt saved anything.
  EXPECT_EQ(fs_.writes, 1);
}

TEST_F(EnterTest, NamesCannotForgeOtherPlaces) {
  EXPECT_EQ(EnterHighscore(fs_, kPath, "x&p1=999999\r\n&n2=", "5", "d"), 1);
  const ScoreTable table = LoadHighscore(fs_, kPath);
  // Loading does not decode: the name comes back as stored, with "&" as %26 and CR LF as %0D%0A,
  // while "=" stays as it is.
  EXPECT_EQ(table.Names[1], "x%26p1=999999%0D%0A%26n2=");
  EXPECT_EQ(table.Points[1], 5);
  EXPECT_EQ(EnterHighscore(fs_, kPath, "y", "1", "d"), 2);  // the file still loads
}

TEST_F(EnterTest, SecondKindRanksStoresTimeAndLooksAtAllHundredPlaces) {
  SaveHighscore2(fs_, kPath, TableOf({{10, 80}, {12, 100}, {15, 40}}));
  // Equal points and the shorter time put the entry ahead of the 12 with time 100, which moves to
  // place 3 and pushes the 15 to place 4.
  EXPECT_EQ(EnterHighscore2(fs_, kPath, "Anna", "12", "95", "d"), 2);
  ScoreTable table = LoadHighscore2(fs_, kPath);
  EXPECT_EQ(table.Names[2], "Anna");
  EXPECT_EQ(table.Times[2], 95);
  EXPECT_EQ(table.Times[3], 100);
  EXPECT_EQ(table.Points[4], 15);

  // With 99 better entries only place 100 is free. Once it is taken, 6 points find no place and
  // the file must stay the same.
  SaveHighscore2(fs_, kPath, TableOf(Repeated(kPlaces - 1, {1, 1})));
  EXPECT_EQ(EnterHighscore2(fs_, kPath, "Last", "5", "5", "d"), 100);
  EXPECT_EQ(LoadHighscore2(fs_, kPath).Names[100], "Last");
  const std::string full = fs_.files[kPath];
  EXPECT_EQ(EnterHighscore2(fs_, kPath, "Out", "6", "0", "d"), 0);
  EXPECT_EQ(fs_.files[kPath], full);
}

TEST_F(EnterTest, SecondKindBrokenTimeIsAConversionError) {
  try {
    // The points convert; the time fails after them but still before the ranking and the save.
    EnterHighscore2(fs_, kPath, "A", "1", "9s", "d");
    ADD_FAILURE();
  } catch (const ConversionError& e) {
    EXPECT_EQ(e.text(), "9s");
  }
  EXPECT_EQ(fs_.writes, 1);  // only the fresh list
}

TEST_F(EnterTest, FailedSaveReportsTheFileError) {
  // The list must exist before writes start to fail, so that the failing save is the one of the
  // entry.
  ResetHighscore(fs_, kPath);
  fs_.fail_writes = kErrorDiskFull;
  try {
    EnterHighscore(fs_, kPath, "A", "1", "d");
    ADD_FAILURE();
  } catch (const FileError& e) {
    EXPECT_EQ(e.code(), kErrorDiskFull);
  }
}

TEST(CheckHighscore, LeavesAnExistingFileAlone) {
  MemoryFileSystem fs;
  // This text would not parse as a list: the check looks only at whether the file exists.
  fs.files[kPath] = "broken";
  CheckHighscore(fs, kPath);
  EXPECT_EQ(fs.files[kPath], "broken");
  CheckHighscore(fs, "/w/new.txt");
  EXPECT_EQ(fs.files["/w/new.txt"], FormatList(ScoreTable{}, kScoreListLayout));
}

}  // namespace
}  // namespace flashtool
