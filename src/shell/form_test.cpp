#include "shell/form.h"

#include <gtest/gtest.h>

namespace flashtool {
namespace {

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

TEST(ErrorBoxText, AppendsAFullStopAfterCharactersAboveIt) {
  EXPECT_EQ(ErrorBoxText("E/A-Fehler 32"), "E/A-Fehler 32.");
  EXPECT_EQ(ErrorBoxText("Datei nicht gefunden"), "Datei nicht gefunden.");
  EXPECT_EQ(ErrorBoxText("Ende."), "Ende.");
  EXPECT_EQ(ErrorBoxText("Ende-"), "Ende-");  // "-" is code 45
  EXPECT_EQ(ErrorBoxText("Ende/"), "Ende/.");
  EXPECT_EQ(ErrorBoxText("\xfc"), "\xfc.");
  EXPECT_EQ(ErrorBoxText(""), "");
}

TEST(InformationMessage, ThreeLinesSeparatedByCarriageReturns) {
  const std::string text = InformationMessage();
  EXPECT_EQ(text.rfind("Tool für Flash-Anwendungen\rflashtool ", 0), 0u);
  EXPECT_EQ(std::count(text.begin(), text.end(), '\r'), 2);
  EXPECT_EQ(text.find('\n'), std::string::npos);
}

}  // namespace
}  // namespace flashtool
