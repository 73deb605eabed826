/*
 * Runs commands through RunCommand on an in-memory file system and compares the outcome, the files
 * left behind and the locks taken. Expected lists are built with FormatList instead of being spelt
 * out, so the cases check dispatch, locking and error handling rather than the list format. Later
 * tests pin the command table and the wording of the messages.
 */
#include "commands/commands.h"

#include <gtest/gtest.h>

#include "base/errors.h"
#include "commands/messages.h"
#include "scores/highscore.h"
#include "scores/scoretable.h"
#include "testing/memory_files.h"

namespace flashtool {
namespace {

using Kind = Outcome::Kind;

// What a reset, or a check of a missing list, must leave: an empty table in the layout of the
// first or the second kind.
const std::string kFresh = FormatList(ScoreTable{}, kScoreListLayout);
const std::string kFresh2 = FormatList(ScoreTable{}, kTimedListLayout);

// Builds the expected file for a single entry in first place, which is index 1. The date has to
// equal the one the services supply, or the entry cases would not match.
std::string ListWith(const std::string& name, int32_t points, int32_t time, bool second) {
  ScoreTable table;
  table.Names[1] = name;
  table.Points[1] = points;
  table.Times[1] = time;
  table.Dates[1] = "14.12.2026";
  return FormatList(table, second ? kTimedListLayout : kScoreListLayout);
}

// Keeps one file system across calls, so a test can run several commands over the files that
// earlier ones left. Services is built anew for each call, with path style, display text and
// read-back at their defaults.
struct Runner {
  MemoryFileSystem fs;
  int dates_asked = 0;

  Outcome operator()(Request request) {
    Services services{.files = fs,
                      .date_text =
                          [this] {
                            ++dates_asked;
                            return std::string("14.12.2026");
                          },
                      .work_dir = "/w/"};
    return RunCommand(request, services);
  }
};

// Every word of the table, the guard on FILE, missing data and the outcomes, with
// the files each run leaves and how many locks it took.
TEST(RunCommand, DispatchesEveryWordUnderTheLock) {
  // before and after hold the whole file system, so a stray extra file fails a case too. locks is
  // 0 where RunCommand returns before locking (no word, an unknown word, a needed FILE left empty)
  // and 1 otherwise, even for config on a missing file.
  const struct {
    const char* name;
    Request request;
    std::map<std::string, std::string> before, after;
    Kind kind;
    int locks;
    std::string text;
  } kCases[] = {
      {"entry into a missing list",
       {"hs_eintrag", "hs.txt", {"Anna", "7"}},
       {},
       {{"hs.txt", ListWith("Anna", 7, 0, false)}},
       Kind::kDone,
       1,
       ""},
      {"entry without FILE does nothing",
       {"hs_eintrag", "", {"Anna", "7"}},
       {},
       {},
       Kind::kNothing,
       0,
       ""},
      {"entry without points fails after the fresh list",
       {"hs_eintrag", "hs.txt", {"Anna"}},
       {},
       {{"hs.txt", kFresh}},
       Kind::kFailed,
       1,
       "'' ist kein gültiger Integerwert."},
      {"reset",
       {"hs_reset", "hs.txt", {}},
       {{"hs.txt", "old"}},
       {{"hs.txt", kFresh}},
       Kind::kDone,
       1,
       ""},
      {"check keeps a broken list",
       {"hs_check", "hs.txt", {}},
       {{"hs.txt", "x"}},
       {{"hs.txt", "x"}},
       Kind::kDone,
       1,
       ""},
      {"check creates a missing list",
       {"hs_check", "hs.txt", {}},
       {},
       {{"hs.txt", kFresh}},
       Kind::kDone,
       1,
       ""},
      {"second entry without a time",
       {"hs2_eintrag", "hs2.txt", {"Bo", "3"}},
       {},
       {{"hs2.txt", ListWith("Bo", 3, 0, true)}},
       Kind::kDone,
       1,
       ""},
      {"second entry with a time",
       {"hs2_eintrag", "hs2.txt", {"Bo", "3", "95"}},
       {},
       {{"hs2.txt", ListWith("Bo", 3, 95, true)}},
       Kind::kDone,
       1,
       ""},
      {"second reset",
       {"hs2_reset", "hs2.txt", {}},
       {},
       {{"hs2.txt", kFresh2}},
       Kind::kDone,
       1,
       ""},
      {"config",
       {"config", "set.txt", {"a", "2"}},
       {{"set.txt", "&a=1"}},
       {{"set.txt", "&a=2"}},
       Kind::kDone,
       1,
       ""},
      {"config without FILE does nothing",
       {"config", "", {"a", "2"}},
       {},
       {},
       Kind::kNothing,
       0,
       ""},
      {"config on a missing file",
       {"config", "set.txt", {"a", "2"}},
       {},
       {},
       Kind::kFileNotFound,
       1,
       "file not found /w/set.txt"},
      {"unknown word", {"HS_RESET", "hs.txt", {}}, {}, {}, Kind::kNothing, 0, ""},
      {"no word", {"", "hs.txt", {}}, {}, {}, Kind::kInformation, 0, InformationMessage()},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // A new Runner for each case, so neither files nor lock counts carry over.
    Runner run;
    run.fs.files = c.before;
    const Outcome outcome = run(c.request);
    EXPECT_EQ(outcome.kind, c.kind);
    EXPECT_EQ(outcome.text, c.text);
    EXPECT_EQ(run.fs.files, c.after);
    EXPECT_EQ(run.fs.locks, c.locks);
    // The lock must be gone by the time RunCommand returns, also when the command failed.
    EXPECT_EQ(run.fs.locks_held, 0);
  }
}

// A first save that finds the list made meanwhile by another run (FileAppeared)
// starts the command over on that list, under a lock taken again: the other run's
// entry stays and this one's joins it. A list that keeps appearing and going is
// reported as in use after a few starts.
TEST(RunCommand, StartsOverOnAListMadeMeanwhile) {
  // Plays another run that makes the file just before this one's first save. While appearances
  // remain, a save to a path that is not there uses one up and throws without writing this run's
  // content; any other save goes through to the base class.
  struct Racing : MemoryFileSystem {
    int appearances = 0;
    bool stays = true;
    void SaveFile(const std::string& path, std::span<const std::string_view> parts) override {
      if (appearances > 0 && files.count(path) == 0) {
        --appearances;
        // With stays false nothing is left at the path, so the next start again finds no file and
        // runs into the next appearance.
        if (stays) files[path] = ListWith("Other", 9, 0, false);
        throw FileAppeared();
      }
      MemoryFileSystem::SaveFile(path, parts);
    }
  };
  // The list both runs should end up with: Other's 9 points rank above Anna's 7.
  ScoreTable both;
  both.Names[1] = "Other";
  both.Points[1] = 9;
  both.Names[2] = "Anna";
  both.Points[2] = 7;
  both.Dates[1] = both.Dates[2] = "14.12.2026";
  // Made once: the first start throws, the second finds Other's list and saves, which takes two
  // locks. Again and again: five appearances outlast the three starts RunLocked allows, so the
  // third FileAppeared becomes the outcome, after three locks and with no file.
  const struct {
    const char* name;
    int appearances;
    bool stays;
    Kind kind;
    int locks;
    std::map<std::string, std::string> after;
  } kCases[] = {
      {"made once", 1, true, Kind::kDone, 2, {{"hs.txt", FormatList(both, kScoreListLayout)}}},
      {"made and gone again and again", 5, false, Kind::kFailed, 3, {}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Racing fs;
    fs.appearances = c.appearances;
    fs.stays = c.stays;
    const Services services{
        .files = fs, .date_text = [] { return std::string("14.12.2026"); }, .work_dir = "/w/"};
    const Outcome outcome = RunCommand({"hs_eintrag", "hs.txt", {"Anna", "7"}}, services);
    EXPECT_EQ(outcome.kind, c.kind);
    // FileAppeared reaches the outcome as a sharing violation, the code for a file in use.
    EXPECT_EQ(outcome.error_code, c.kind == Kind::kFailed ? kErrorSharingViolation : 0);
    EXPECT_EQ(fs.locks, c.locks);
    EXPECT_EQ(fs.locks_held, 0);
    EXPECT_EQ(fs.files, c.after);
  }
}

TEST(RunCommand, ErrorsBecomeTheBoxTextWithTheirCode) {
  Runner run;
  // A directory at the file's own name makes the command fail with access denied.
  run.fs.directories.insert("hs.txt");
  Outcome outcome = run({"hs_eintrag", "hs.txt", {"X", "1"}});
  EXPECT_EQ(outcome.kind, Kind::kFailed);
  EXPECT_EQ(outcome.error_code, kErrorAccessDenied);
  EXPECT_EQ(outcome.text, "Dateizugriff verweigert.");

  // Without the guard an empty FILE names the working directory itself.
  run.fs.directories.insert(".");
  outcome = run({"hs_reset", "", {}});
  EXPECT_EQ(outcome.error_code, kErrorAccessDenied);
  EXPECT_TRUE(run.fs.files.empty());

  // This code has no wording of its own, so the box shows its number.
  run.fs.fail_writes = kErrorSharingViolation;
  outcome = run({"hs_reset", "other.txt", {}});
  EXPECT_EQ(outcome.error_code, kErrorSharingViolation);
  EXPECT_EQ(outcome.text, "E/A-Fehler 32.");

  // Lifts the earlier obstacles, so that the points text is all that can fail. A ConversionError
  // is not a FileError, hence the code 0 below.
  run.fs.fail_writes.reset();
  run.fs.files["hs.txt"] = kFresh;
  run.fs.directories.clear();
  outcome = run({"hs_eintrag", "hs.txt", {"X", "12a"}});
  EXPECT_EQ(outcome.error_code, 0);
  EXPECT_EQ(outcome.text, "'12a' ist kein gültiger Integerwert.");
}

TEST(RunCommand, ReportsThePlaceOfASecondKindEntry) {
  Runner run;
  run.fs.files["hs2.txt"] = ListWith("A", 1, 1, true);
  // Fewer points rank higher in this list: B's 2 goes behind A's 1, then C's -5 goes ahead of
  // both. The second run builds on the list the first one saved.
  EXPECT_EQ(run({"hs2_eintrag", "hs2.txt", {"B", "2", "0"}}).place, 2);
  EXPECT_EQ(run({"hs2_eintrag", "hs2.txt", {"C", "-5"}}).place, 1);
}

TEST(Commands, TableNamesTheDataFieldsInArgumentOrderAndWhichMayBeLeftOut) {
  // Renders each row as a usage line with brackets around what may be left out, so one comparison
  // covers the word, needs_file, the field order and required_fields. Adding or reordering a
  // command means changing this list.
  std::vector<std::string> rows;
  for (const Command& command : Commands()) {
    std::string row(command.word);
    row += command.needs_file ? " FILE" : " [FILE]";
    for (size_t i = 0; i < command.fields.size(); ++i) {
      const std::string field(command.fields[i]);
      row += i < command.required_fields ? " " + field : " [" + field + "]";
    }
    rows.push_back(row);
  }
  EXPECT_EQ(rows,
            (std::vector<std::string>{"hs_eintrag FILE name points", "hs_reset [FILE]",
                                      "hs_check [FILE]", "hs2_eintrag FILE name points [time]",
                                      "hs2_reset [FILE]", "config FILE key [value]"}));
  // Compares addresses: the result points into the table itself and is no copy. The next check
  // shows that case matters in a word.
  EXPECT_EQ(FindCommand("config"), &Commands()[5]);
  EXPECT_EQ(FindCommand("Config"), nullptr);
}

TEST(Messages, NameTheKnownFileErrorsAndNumberTheRest) {
  // Codes 32 and 0 stand for those without a text of their own, which are shown by number.
  const struct {
    int code;
    const char* text;
  } kCases[] = {
      {2, "Datei nicht gefunden"},
      {3, "Ungültiger Dateiname"},
      {4, "Zu viele geöffnete Dateien"},
      {5, "Dateizugriff verweigert"},
      {32, "E/A-Fehler 32"},
      {0, "E/A-Fehler 0"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.code);
    EXPECT_EQ(ErrorMessage(FileError(c.code)), c.text);
  }
  EXPECT_EQ(ErrorMessage(ConversionError("12a")), "'12a' ist kein gültiger Integerwert");
}

TEST(Messages, ErrorBoxTextAppendsAFullStopAfterCharactersAboveIt) {
  EXPECT_EQ(ErrorBoxText("E/A-Fehler 32"), "E/A-Fehler 32.");
  EXPECT_EQ(ErrorBoxText("Ende."), "Ende.");
  EXPECT_EQ(ErrorBoxText("Ende-"), "Ende-");  // "-" is code 45
  // "/" is code 47, one above the full stop, so it is the lowest character that gets one appended.
  EXPECT_EQ(ErrorBoxText("Ende/"), "Ende/.");
  // Byte 252 must count as above the full stop; compared as a signed char it would be negative and
  // get none.
  EXPECT_EQ(ErrorBoxText("\xfc"), "\xfc.");
  EXPECT_EQ(ErrorBoxText(""), "");
}

TEST(Messages, InformationMessageIsThreeLinesSeparatedByCarriageReturns) {
  const std::string text = InformationMessage();
  // rfind from position 0 can match only at the very start, so this is a prefix test. What follows
  // the program name is left open.
  EXPECT_EQ(text.rfind("Tool für Flash-Anwendungen\rflashtool ", 0), 0u);
  EXPECT_EQ(std::count(text.begin(), text.end(), '\r'), 2);
  EXPECT_EQ(text.find('\n'), std::string::npos);
}

}  // namespace
}  // namespace flashtool
