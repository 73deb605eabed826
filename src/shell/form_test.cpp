/*
 * Runs the form's creation step against a fake environment, a fake window and files in memory,
 * then checks labels, boxes, exit status and the quit request. Shell ties the fakes together: each
 * Run builds a new form over the same ones, so files, labels, boxes and reasons carry over between
 * runs of one test. The caption function is checked by itself with a table of paths.
 */
#include "shell/form.h"

#include <gtest/gtest.h>

#include <array>
#include <utility>
#include <vector>

#include "base/errors.h"
#include "commands/messages.h"
#include "testing/memory_files.h"

namespace flashtool {
namespace {

struct Box {
  BoxKind kind;
  std::string title, text;
  int locks_held;  // the file's lock must be released before any box shows
  bool operator==(const Box&) const = default;
};

class FakeEnvironment : public Environment {
 public:
  explicit FakeEnvironment(MemoryFileSystem& fs) : fs_(fs) {}
  std::string work_dir = "/w/";
  bool boxes_work = true;
  std::vector<Box> boxes;

  std::string WorkDir() override { return work_dir; }
  std::string DateText() override { return "14.12.2026"; }
  bool ShowBox(BoxKind kind, const std::string& title, const std::string& text) override {
    // Takes the lock count at the moment of the call, so a box shown while a command still held
    // its lock differs from the expected 0.
    boxes.push_back({kind, title, text, fs_.locks_held});
    return boxes_work;
  }
  // Each reason with the number of boxes shown before it.
  std::vector<std::pair<std::string, size_t>> reasons;
  void ShowReason(const std::string& text) override { reasons.emplace_back(text, boxes.size()); }

 private:
  MemoryFileSystem& fs_;
};

class FakeWindow : public AppWindow {
 public:
  std::array<std::string, 5> labels;
  // Starting at -1 tells a size set to 0 from one that was not set.
  int width = -1, height = -1;
  bool quit = false;
  void SetSize(int w, int h) override { width = w, height = h; }
  void SetLabelCaption(size_t index, const std::string& caption) override {
    labels.at(index) = caption;
  }
  void PostQuit() override { quit = true; }
};

// The order of the members matters: environment keeps a reference to fs, so fs must be built first
// and destroyed last.
struct Shell {
  MemoryFileSystem fs;
  FakeEnvironment environment{fs};
  FakeWindow window;

  int Run(std::vector<std::string> args) {
    // Argument 0 is the executable's path; the expected caption "Flashtool" is derived from it.
    args.insert(args.begin(), "C:\\Games\\FlashTool.exe");
    TForm1 form(CommandLine(std::move(args)), fs, environment);
    return form.FormCreate(window);
  }
};

TEST(FormCreate, LabelsShowTheArgumentsAndTheWorkingDirectory) {
  Shell shell;
  EXPECT_EQ(shell.Run({"hs_reset", "hs.txt", "a", "b"}), 0);
  // Labels 1 to 4 take arguments 0 to 3, so the last argument, "b", appears in none of them.
  EXPECT_EQ(shell.window.labels, (std::array<std::string, 5>{"C:\\Games\\FlashTool.exe", "hs_reset",
                                                             "hs.txt", "a", "/w/"}));
  EXPECT_EQ(shell.window.width, 0);
  EXPECT_EQ(shell.window.height, 0);
  EXPECT_TRUE(shell.window.quit);
  EXPECT_TRUE(shell.environment.boxes.empty());
}

TEST(FormCreate, ASecondKindEntryShowsItsPlaceInLabel5) {
  Shell shell;
  EXPECT_EQ(shell.Run({"hs2_eintrag", "hs2.txt", "Bo", "3", "9"}), 0);
  EXPECT_EQ(shell.window.labels[4], "1");
  EXPECT_EQ(shell.Run({"hs_eintrag", "hs.txt", "Bo", "3"}), 0);
  // The second run writes the directory over the earlier "1", and a first-kind entry reports no
  // place to replace it.
  EXPECT_EQ(shell.window.labels[4], "/w/");
}

// Each outcome as the user sees it: the box, its caption and the exit status.
TEST(FormCreate, ShowsEachOutcomeInItsBoxAfterTheLockIsReleased) {
  const struct {
    const char* name;
    std::vector<std::string> args;
    int status;
    std::vector<Box> boxes;
  } kCases[] = {
      {"no command", {}, 0, {{BoxKind::kInformation, "Flashtool", InformationMessage(), 0}}},
      {"unknown word", {"x", "hs.txt"}, 0, {}},
      {"guarded empty FILE", {"config", "", "a", "b"}, 0, {}},
      {"file to edit missing",
       {"config", "set.txt", "a", "b"},
       1,
       {{BoxKind::kFailure, "Flashtool", "file not found /w/set.txt", 0}}},
      {"error",
       {"hs_eintrag", "hs.txt", "X", "12a"},
       1,
       {{BoxKind::kError, "Flashtool", "'12a' ist kein gültiger Integerwert.", 0}}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // A new Shell for each case keeps the boxes and files of one case out of the next.
    Shell shell;
    EXPECT_EQ(shell.Run(c.args), c.status);
    EXPECT_EQ(shell.environment.boxes, c.boxes);
    EXPECT_TRUE(shell.window.quit);
  }
}

// A refused save says why after the box, whose text stays the error's own.
TEST(FormCreate, ARefusedSaveSaysWhyAfterTheBox) {
  Shell shell;
  shell.fs.fail_writes = kErrorAccessDenied;
  shell.fs.fail_reason = "cannot save \"hs.txt\": this user may not write it";
  EXPECT_EQ(shell.Run({"hs_reset", "hs.txt"}), 1);
  EXPECT_EQ(shell.environment.boxes,
            (std::vector<Box>{{BoxKind::kError, "Flashtool", "Dateizugriff verweigert.", 0}}));
  // The 1 says that the box was already recorded when the reason came.
  EXPECT_EQ(shell.environment.reasons,
            (std::vector<std::pair<std::string, size_t>>{{shell.fs.fail_reason, 1}}));
  // Other errors carry no reason and get no second line.
  shell.fs.fail_writes.reset();
  EXPECT_EQ(shell.Run({"hs_eintrag", "hs.txt", "X", "12a"}), 1);
  // The list still holds the first run's reason, so a size of 1 means the second run added none.
  EXPECT_EQ(shell.environment.reasons.size(), 1u);
}

TEST(FormCreate, AnInformationMessageThatCannotBeShownFailsTheRun) {
  Shell shell;
  shell.environment.boxes_work = false;
  // Without arguments the run asks for the information box; ShowBox returns false and the status
  // becomes 1.
  EXPECT_EQ(shell.Run({}), 1);
  // This command shows no box when it succeeds, so the broken boxes do not affect its status.
  EXPECT_EQ(shell.Run({"hs_reset", "hs.txt"}), 0);
}

TEST(FormCreate, AWorkingDirectoryThatIsGoneStopsNoCommand) {
  Shell shell;
  shell.environment.work_dir = "";
  EXPECT_EQ(shell.Run({"hs_reset", "hs.txt"}), 0);
  EXPECT_EQ(shell.Run({"nothing"}), 0);
  EXPECT_EQ(shell.Run({"config", "set.txt", "a", "b"}), 1);
  // With an empty directory the message gives the bare file name, where "/w/" stood in front of it
  // in the earlier case.
  EXPECT_EQ(shell.environment.boxes.back().text, "file not found set.txt");
}

// The folder is cut off before the first dot is looked for, so the dot in "a.b" has no effect:
// "HS.Tool.EXE" is left, then "HS", then "Hs".
TEST(ProgramTitle, FileNameUpToTheFirstDotWithTheRestLowered) {
  const struct {
    const char* path;
    const char* title;
  } kCases[] = {
      {"/usr/bin/flashtool", "flashtool"},
      {"C:\\Games\\FlashTool.exe", "Flashtool"},
      {"C:\\a.b\\HS.Tool.EXE", "Hs"},
      {"tool", "tool"},
      {"", ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(ProgramTitle(c.path), c.title);
  }
}

}  // namespace
}  // namespace flashtool
