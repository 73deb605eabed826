/*
 * Checks the steps that turn a movie's exec string into a command: conversion between UTF-8 and an
 * 8-bit code page, recognition of the program name in argument 0, and the split into arguments
 * with the kind of call they make. Expected arguments are written as code page bytes, not UTF-8,
 * because that is the form in which the command receives them. SCOPED_TRACE names the input of a
 * failing row, since the expectations inside a loop share one line.
 */
#include "exchange/exec_bridge.h"

#include <gtest/gtest.h>

namespace flashtool::host {
namespace {

// The invalid row gives one "?" for each bad byte: \xff, the \xc3 that "(" does not continue, and
// the three bytes of an encoded surrogate. The valid emoji gives two because it takes two UTF-16
// units. Literals are split after \xff, or write "d" as \x64, because a hex escape swallows every
// hex digit that follows it.
TEST(ToCodePage, TheCodePagesBytesTheirBestFitOrAQuestionMark) {
  const struct {
    std::string_view utf8;
    int code_page;
    std::string_view bytes;
  } kCases[] = {
      {"J\xc3\xbcrgen \xe2\x82\xac", 1252, "J\xfcrgen \x80"},
      {"\xc5\x81\xc3\xb3\x64\xc5\xba", 1250, "\xa3\xf3\x64\x9f"},
      {"\xc5\x81\xc3\xb3\x64\xc5\xba", 1252, "L\xf3\x64z"},
      {"\xd0\x9f\xd1\x91", 1251, "\xcf\xb8"},
      {"\xd0\x9f\xd1\x91", 1252, "??"},
      {"\xc5\x92", 1250, "?"},
      // The bytes a code page leaves undefined come and go as controls.
      {"\xc2\x81\xc2\x8d", 1252, "\x81\x8d"},
      // Full-width quote and backslash turn into the ones that split and separate.
      {"\xef\xbc\x82\xef\xbc\xbc", 1252, "\"\\"},
      {"\xf0\x9f\x98\x80", 1252, "??"},
      {"a\xff"
       "b\xc3(\xed\xa0\x80",
       1252, "a?b?(???"},
      {"tab\there", 1252, "tab\there"},
  };
  for (const auto& c : kCases) {
    // The code page is part of the trace because the same text appears under several pages.
    SCOPED_TRACE(std::string(c.utf8) + " " + std::to_string(c.code_page));
    EXPECT_EQ(ToCodePage(c.utf8, c.code_page), c.bytes);
  }
  EXPECT_TRUE(IsExecCodePage(1250));
  // 65001 is Windows' number for UTF-8, which is not an 8-bit page.
  EXPECT_FALSE(IsExecCodePage(65001));
}

TEST(FromCodePage, EveryByteBackToTheSameByte) {
  for (int code_page : {1250, 1251, 1252}) {
    SCOPED_TRACE(code_page);
    // The counter is an int: an unsigned char would wrap from 255 to 0 and the loop would not end.
    for (int b = 0; b < 256; ++b) {
      const std::string byte(1, static_cast<char>(b));
      EXPECT_EQ(ToCodePage(FromCodePage(byte, code_page), code_page), byte) << b;
    }
  }
  EXPECT_EQ(FromCodePage("J\xfcrgen \x80\x81", 1252), "J\xc3\xbcrgen \xe2\x82\xac\xc2\x81");
  EXPECT_EQ(FromCodePage("\xcf\xb8", 1251), "\xd0\x9f\xd1\x91");
}

TEST(NamesTool, TheFileNameWithOrWithoutFolderAndExe) {
  for (std::string_view arg0 :
       {"flashtool.exe", "FLASHTOOL.EXE", "flashtool", "fscommand\\flashtool.exe",
        "C:\\Spiele\\Flashtool", "./fscommand/flashtool.exe"}) {
    SCOPED_TRACE(arg0);
    EXPECT_TRUE(NamesTool(arg0, "flashtool.exe"));
  }
  // A trailing "\" leaves an empty last part, a blank does not separate folders, and one ".exe" at
  // most is optional, so "flashtool.exe.exe" stays a different name.
  for (std::string_view arg0 : {"", "notepad.exe", "flashtool.bat", "flashtool.exe.exe",
                                "flashtool.exe\\", "my flashtool.exe", "xflashtool.exe", ".exe"}) {
    SCOPED_TRACE(arg0);
    EXPECT_FALSE(NamesTool(arg0, "flashtool.exe"));
  }
  EXPECT_TRUE(NamesTool("fscommand\\Highscore.EXE", "highscore"));
  EXPECT_FALSE(NamesTool("flashtool.exe", "highscore.exe"));
}

TEST(ParseExec, SplitsLikeTheProgramAndFindsTheCommand) {
  using Kind = ExecCall::Kind;
  // Command words are case-sensitive although the program name is not. The row whose FILE becomes
  // "x" is still kCommand, because parsing does not judge the file name. The NUL row gives its
  // length, 31, since a view built from the bare literal would stop at the NUL and the cut would
  // go untested.
  const struct {
    std::string_view exec;
    Kind kind;
    std::vector<std::string> args;
  } kCases[] = {
      {"flashtool.exe\ths_eintrag\ths.txt\tJ\xc3\xbcrgen\t500",
       Kind::kCommand,
       {"flashtool.exe", "hs_eintrag", "hs.txt", "J\xfcrgen", "500"}},
      {"fscommand\\flashtool.exe hs2_eintrag  \"hs 2.txt\" \"Anna Lena\" 7 30",
       Kind::kCommand,
       {"fscommand\\flashtool.exe", "hs2_eintrag", "hs 2.txt", "Anna Lena", "7", "30"}},
      // An empty pair where an argument begins is no argument: the rest moves down.
      {"flashtool \"\" config set.txt key value",
       Kind::kCommand,
       {"flashtool", "config", "set.txt", "key", "value"}},
      {"\"C:\\Program Files\\flashtool.exe\"",
       Kind::kInformation,
       {"C:\\Program Files\\flashtool.exe"}},
      {"flashtool.exe\tHS_RESET\ths.txt",
       Kind::kUnknownWord,
       {"flashtool.exe", "HS_RESET", "hs.txt"}},
      {"flashtool.exe hs_eintrag \"\" x 1",
       Kind::kCommand,
       {"flashtool.exe", "hs_eintrag", "x", "1"}},
      {"flashtool.exe hs_eintrag", Kind::kNoFile, {"flashtool.exe", "hs_eintrag"}},
      {"notepad.exe\thosts", Kind::kOtherProgram, {"notepad.exe", "hosts"}},
      {"", Kind::kOtherProgram, {}},
      // A Windows command line ends at a NUL.
      {std::string_view("flashtool hs_reset a.txt\0 b.txt", 31),
       Kind::kCommand,
       {"flashtool", "hs_reset", "a.txt"}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.exec);
    const ExecCall call = ParseExec(c.exec, ExecOptions{});
    EXPECT_EQ(call.kind, c.kind);
    EXPECT_EQ(call.args, c.args);
  }
  // Argument 1 becomes the command, argument 2 the file and the rest the data, still in code page
  // bytes.
  const ExecCall call = ParseExec("flashtool.exe\ths_eintrag\ths.txt\tJ\xc3\xbcrgen\t500", {});
  EXPECT_EQ(call.request.command, "hs_eintrag");
  EXPECT_EQ(call.request.file, "hs.txt");
  EXPECT_EQ(call.request.data, (std::vector<std::string>{"J\xfcrgen", "500"}));

  // Another tool name replaces the default one instead of adding to it, and the code page decides
  // the data bytes: U+041F is \xcf in 1251.
  const ExecOptions renamed{.tool_name = "spiel.exe", .code_page = 1251};
  EXPECT_EQ(ParseExec("flashtool.exe hs_reset a.txt", renamed).kind, Kind::kOtherProgram);
  const ExecCall cyrillic = ParseExec("SPIEL hs_eintrag a.txt \xd0\x9f 1", renamed);
  EXPECT_EQ(cyrillic.kind, Kind::kCommand);
  EXPECT_EQ(cyrillic.request.Data(0), "\xcf");
}

}  // namespace
}  // namespace flashtool::host
