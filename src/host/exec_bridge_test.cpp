/*
 * Tests the path from a movie's exec string to a command's result: text to code page bytes, the
 * program name check, the splitting of arguments, and the whole bridge. The first tests call the
 * free functions with tables of cases. The Bridge fixture then chains the bridge with
 * ReadCommandForm and RunFormCommand over an in-memory file system, whose lock and write counts
 * show how far a refused command got.
 */
#include "host/exec_bridge.h"

#include <gtest/gtest.h>

#include "host/command_form.h"
#include "host/form.h"
#include "testing/memory_files.h"

namespace flashtool::host {
namespace {

TEST(ToCodePage, TheCodePagesBytesTheirBestFitOrAQuestionMark) {
  // Three rules show in these cases. A character outside the code page becomes its nearest letter
  // where one is listed, else a question mark. One beyond U+FFFF gives two question marks, one for
  // each UTF-16 unit. In malformed UTF-8 each bad byte gives one, and the valid byte after a
  // broken lead byte survives, as the ( after C3 does.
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
    SCOPED_TRACE(std::string(c.utf8) + " " + std::to_string(c.code_page));
    EXPECT_EQ(ToCodePage(c.utf8, c.code_page), c.bytes);
  }
  EXPECT_TRUE(IsExecCodePage(1250));
  // 65001 is UTF-8, where a character may take several bytes, unlike the single-byte pages here.
  EXPECT_FALSE(IsExecCodePage(65001));
}

// Holds for bytes the page leaves undefined as well, so text read from a list and sent back is not
// altered. A mapping that sent two bytes to one character would fail here.
TEST(FromCodePage, EveryByteBackToTheSameByte) {
  for (int code_page : {1250, 1251, 1252}) {
    SCOPED_TRACE(code_page);
    for (int b = 0; b < 256; ++b) {
      // Built by length, so that byte 0 is tested as a one-byte string and not as an empty one.
      const std::string byte(1, static_cast<char>(b));
      EXPECT_EQ(ToCodePage(FromCodePage(byte, code_page), code_page), byte) << b;
    }
  }
  // 81 is undefined in 1252 and becomes the control U+0081, which is C2 81 in UTF-8.
  EXPECT_EQ(FromCodePage("J\xfcrgen \x80\x81", 1252), "J\xc3\xbcrgen \xe2\x82\xac\xc2\x81");
  EXPECT_EQ(FromCodePage("\xcf\xb8", 1251), "\xd0\x9f\xd1\x91");
}

// Only the part after the last slash or backslash counts, without regard to case, and one .exe may
// be missing on either side.
TEST(NamesTool, TheFileNameWithOrWithoutFolderAndExe) {
  for (std::string_view arg0 :
       {"flashtool.exe", "FLASHTOOL.EXE", "flashtool", "fscommand\\flashtool.exe",
        "C:\\Spiele\\Flashtool", "./fscommand/flashtool.exe"}) {
    SCOPED_TRACE(arg0);
    EXPECT_TRUE(NamesTool(arg0, "flashtool.exe"));
  }
  // The near misses: a second .exe, a trailing backslash that leaves no file name, a longer name
  // that merely ends in the tool's, and an extension alone.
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
  // The expected arguments are code page bytes, so ü is the single byte FC. Since an empty pair of
  // quotes is dropped, the word after it moves into its place: in the hs_eintrag case x becomes
  // the file name. The NUL case gives its length, 31, because a string_view made from the bare
  // literal would stop at the NUL and test nothing.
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
  // The arguments are compared for every kind, so a call that will not run must still be split
  // correctly.
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.exec);
    const ExecCall call = ParseExec(c.exec, ExecOptions{});
    EXPECT_EQ(call.kind, c.kind);
    EXPECT_EQ(call.args, c.args);
  }
  const ExecCall call = ParseExec("flashtool.exe\ths_eintrag\ths.txt\tJ\xc3\xbcrgen\t500", {});
  EXPECT_EQ(call.request.command, "hs_eintrag");
  EXPECT_EQ(call.request.file, "hs.txt");
  // Data starts after the program, the command word and the file: five arguments leave two.
  EXPECT_EQ(call.request.data, (std::vector<std::string>{"J\xfcrgen", "500"}));

  // With another tool name the default one is just another program, and the new name matches in
  // capitals and without .exe.
  const ExecOptions renamed{.tool_name = "spiel.exe", .code_page = 1251};
  EXPECT_EQ(ParseExec("flashtool.exe hs_reset a.txt", renamed).kind, Kind::kOtherProgram);
  const ExecCall cyrillic = ParseExec("SPIEL hs_eintrag a.txt \xd0\x9f 1", renamed);
  EXPECT_EQ(cyrillic.kind, Kind::kCommand);
  // U+041F is the one byte CF in 1251; the default page, 1252, would have made it a question mark.
  EXPECT_EQ(cyrillic.request.Data(0), "\xcf");
}

// The bridge as the host uses it, on the in-memory file system: a command goes
// where a POST /flashtool form goes.
class Bridge : public testing::Test {
 protected:
  // Encoded as a form value, so that tabs, quotes and backslashes reach the bridge unchanged.
  Answer Exec(std::string_view exec) { return Handle("exec=" + UrlEncode(exec)); }

  // Read gives either a final answer or the body of an ordinary command form. That form takes the
  // usual checks, and Report words the result for the console whether the form was refused or its
  // command ran.
  Answer Handle(std::string_view body) {
    auto step = bridge_.Read(body, log_);
    if (auto* answer = std::get_if<Answer>(&step)) return std::move(*answer);
    const std::string& form_body = std::get<std::string>(step);
    auto form = ReadCommandForm(form_body);
    if (auto* answer = std::get_if<Answer>(&form)) {
      return bridge_.Report(form_body, *answer, log_);
    }
    // The date is fixed so that the saved entry can be compared exactly.
    const Services services{
        .files = files_, .date_text = [] { return std::string("1.2.2026"); }, .work_dir = "/site/"};
    return bridge_.Report(form_body, RunFormCommand(std::get<FormCommand>(form).request, services),
                          log_);
  }

  MemoryFileSystem files_;
  // Remembers between calls which programs it has logged; each test gets a new fixture and so
  // starts with none.
  ExecBridge bridge_{ExecOptions{}};
  std::string log_;
};

TEST_F(Bridge, RunsTheCommandWithTheCodePagesBytes) {
  const Answer answer = Exec("flashtool.exe\ths_eintrag\ths.txt\tJ\xc3\xbcrgen\t500");
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.body, "done: hs_eintrag hs.txt\n");
  EXPECT_EQ(log_, "exec: hs_eintrag hs.txt: done");
  // The file holds the code page's byte for ü, not the two bytes of UTF-8 that were sent.
  EXPECT_TRUE(files_.files.at("hs.txt").starts_with("&n1=J\xfcrgen&p1=500&d1=1.2.2026\r\n"));
}

TEST_F(Bridge, OnlyListsInsideTheFolder) {
  // The last name would resolve to a place inside the folder and is refused all the same; game.swf
  // is in the folder but is no list.
  for (std::string_view file : {"..\\evil.txt", "../evil.txt", "game.swf", "sub\\..\\x.txt"}) {
    SCOPED_TRACE(file);
    const Answer answer = Exec("flashtool.exe hs_reset " + std::string(file));
    EXPECT_EQ(answer.body,
              "failed: hs_reset " + std::string(file) + ": error 5: Dateizugriff verweigert.\n");
  }
  EXPECT_EQ(Exec("flashtool.exe config game.swf key value").body,
            "failed: config game.swf: error 5: Dateizugriff verweigert.\n");
  // No lock either: the names were refused by ReadCommandForm, before any command could reach the
  // file system.
  EXPECT_EQ(files_.writes, 0);
  EXPECT_EQ(files_.locks, 0);
  // An error of the command itself, as the program's box would show it.
  EXPECT_EQ(Exec("flashtool.exe hs_eintrag hs.txt Ann 12a").body,
            "failed: hs_eintrag hs.txt: error 0: '12a' ist kein g\xc3\xbcltiger Integerwert.\n");
  // What it quotes of the arguments is in the code page; the console gets UTF-8.
  EXPECT_EQ(Exec("flashtool.exe hs_eintrag hs.txt Ann 12\xc3\xa4\xe2\x82\xac").body,
            "failed: hs_eintrag hs.txt: error 0: '12\xc3\xa4\xe2\x82\xac' ist kein "
            "g\xc3\xbcltiger Integerwert.\n");
}

TEST_F(Bridge, AnotherProgramIsNeverRunAndLoggedOnce) {
  EXPECT_EQ(Exec("notepad.exe\thosts.txt").body,
            "refused: \"notepad.exe\" is not flashtool.exe; nothing was started\n");
  EXPECT_EQ(log_, "exec refused, not flashtool.exe: \"notepad.exe\"");
  // The same program again is still refused, but the log line comes back empty, so a movie that
  // repeats the call does not fill the log.
  Exec("notepad.exe\thosts.txt");
  EXPECT_EQ(log_, "");
  // Another program gets its own line, and a valid command word further along does not make it the
  // tool.
  Exec("cmd.exe /c hs_reset x.txt");
  EXPECT_EQ(log_, "exec refused, not flashtool.exe: \"cmd.exe\"");
  EXPECT_EQ(files_.locks, 0);
}

TEST_F(Bridge, WhatTheProgramWouldShowOrIgnoreIsOnlySaid) {
  EXPECT_TRUE(
      Exec("flashtool.exe")
          .body.starts_with(
              "information message (no box in a browser): Tool f\xc3\xbcr Flash-Anwendungen/"));
  // Command words are matched with their case, unlike the program's name.
  EXPECT_EQ(Exec("flashtool.exe HS_RESET hs.txt").body,
            "nothing done: unknown command word \"HS_RESET\"\n");
  EXPECT_EQ(Exec("flashtool.exe config").body, "nothing done: config without a file name\n");
  // A form without an exec field is a bad request here, even one that ReadCommandForm would
  // accept.
  EXPECT_EQ(Handle("command=hs_reset&file=hs.txt").status, 400);
  EXPECT_EQ(files_.locks, 0);
}

}  // namespace
}  // namespace flashtool::host
