// The site in process: routes, files, the start page and both front doors of the
// commands, on an in-memory folder, with an io_context for the network thread.
#include "host/site.h"

#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>
#include <optional>

#include "exchange/form.h"
#include "testing/memory_folder.h"

namespace flashtool::host {
namespace {

// Each test gets a fresh site over empty in-memory folders. A test fills or alters the folders,
// sends requests through Ask, Post or Exec, then checks the answer and the folder's counters for
// writes and locks. Order matters among the fields: the context and the folders are declared
// before the site, so the site is destroyed first and its Close still finds them alive.
class SiteTest : public testing::Test {
 protected:
  // The answer to one request, its file read into the body.
  Answer Ask(std::string method, std::string target, std::string body = {},
             std::string if_none_match = {}) {
    // Handle never calls back from within itself, so the answer arrives only while the loop below
    // runs the context. The callback may hold a reference to this local because the loop does not
    // end before it has run.
    std::optional<Answer> got;
    site_->Handle({.method = std::move(method),
                   .target = std::move(target),
                   .body = std::move(body),
                   .if_none_match = std::move(if_none_match)},
                  [&got](Answer answer) { got = std::move(answer); });
    while (!got) network_.run_one();
    // A served file comes as an open handle with an empty body; moving its content into the body
    // lets the tests compare files and built answers alike.
    if (got->file) {
      std::string content(static_cast<size_t>(got->file->Size()), '\0');
      // Cut to what was really read, so a short read does not leave NUL bytes at the end.
      content.resize(got->file->Read(content.data(), content.size()));
      got->body = std::move(content);
      got->file.reset();
    }
    return std::move(*got);
  }

  // The form is sent as written: a test that wants a NUL or a backslash in a field must write %00
  // or %5C itself.
  Answer Post(std::string_view form) { return Ask("POST", "/flashtool", std::string(form)); }
  // Here the whole text is encoded into one field, so tabs, backslashes and UTF-8 bytes reach the
  // bridge exactly as the test spells them.
  Answer Exec(std::string_view exec) {
    return Ask("POST", "/flashtool/exec", "exec=" + UrlEncode(exec));
  }

  // An absent field gives an empty string, which is how the tests check that a header was not
  // sent. Names are compared with case.
  static std::string Field(const Answer& answer, std::string_view name) {
    for (const auto& [key, value] : answer.fields) {
      if (key == name) return value;
    }
    return {};
  }

  boost::asio::io_context network_;
  // While a reader thread is at work, the context's queue can be empty. The guard makes run_one
  // wait for the next handler; otherwise the context could stop for lack of work and the loop in
  // Ask would spin for ever.
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_{
      network_.get_executor()};
  MemoryFolder folder_;
  MemoryFolder ruffle_;
  // Bound to folder_, so it must be declared after it.
  MemoryFileSystem& files_ = folder_.files;
  // The date is fixed so that saved entries can be compared as exact text.
  std::unique_ptr<Site> site_ = std::make_unique<Site>(
      network_, SiteSetup{.folder = &folder_,
                          .work_dir = "/site/",
                          .ruffle = &ruffle_,
                          .date_text = [] { return std::string("1.2.2026"); },
                          .exec = {}});
};

TEST_F(SiteTest, RoutesMethodsAndNamesThatServeNothing) {
  files_.files = {{"m.swf", "FWS"}, {"sub/a.js", "js"}};
  // The query is cut off and %61 decodes to "a", so both spellings reach sub/a.js. HEAD gets the
  // body here too, as the site treats it like GET. POST to "/flashtool/" fails because the slash
  // makes it the start page's address, which is only read.
  const struct {
    std::string_view method, target;
    int status;
    std::string_view body;
  } kCases[] = {
      {"GET", "/m.swf", 200, "FWS"},
      {"HEAD", "/sub/a.js?x=1", 200, "js"},
      {"GET", "/sub/%61.js", 200, "js"},
      {"GET", "/missing.swf", 404, "not found\n"},
      {"GET", "/sub", 404, "not found\n"},
      {"GET", "/../m.swf", 404, "not found\n"},
      {"GET", "/sub\\a.js", 404, "not found\n"},
      {"PUT", "/m.swf", 400, "wrong method\n"},
      {"GET", "/flashtool", 400, "wrong method: commands are sent with POST\n"},
      {"DELETE", "/flashtool/exec", 400, "wrong method\n"},
      {"POST", "/flashtool/", 400, "wrong method\n"},
  };
  // Makes "/sub" an existing folder, so its 404 shows that a folder is answered just like a
  // missing file.
  files_.directories = {"sub"};
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.method) + " " + std::string(c.target));
    const Answer answer = Ask(std::string(c.method), std::string(c.target));
    EXPECT_EQ(answer.status, c.status);
    EXPECT_EQ(answer.body, c.body);
  }
}

TEST_F(SiteTest, TheKindOfAFileGoesByItsOwnName) {
  files_.files = {{"page.html", "<p>"}, {"hs.txt", "&n1=a"}};
  folder_.links = {{"x.swf", "page.html"}, {"x.txt", "page.html"}};
  // The two links take different ways: x.swf is opened by a reader, while x.txt has a list's name
  // and is read through the command desk. Both must report the type of page.html.
  EXPECT_EQ(Ask("GET", "/x.swf").content_type, "text/html; charset=utf-8");
  EXPECT_EQ(Ask("GET", "/x.txt").content_type, "text/html; charset=utf-8");
  EXPECT_EQ(Ask("GET", "/hs.txt").content_type, "text/plain");
  EXPECT_EQ(Ask("GET", "/hs.txt").body, "&n1=a");
  // A command saves only a list by its real name.
  EXPECT_EQ(Post("command=hs_reset&file=x.txt").body,
            "&ok=0&error=5&message=Dateizugriff%20verweigert.");
  EXPECT_EQ(files_.files.at("page.html"), "<p>");
  EXPECT_EQ(files_.writes, 0);
}

TEST_F(SiteTest, TheStartPageListsTheFolderHeldAndMayNotBeFramed) {
  files_.files = {{"b.swf", "FWS"}, {"a.SWF", "FWS"}, {"sub/c.swf", "FWS"}, {"n.txt", ""}};
  // A folder with a movie's name, which must not be listed as a movie.
  files_.directories = {"d.swf"};
  const Answer root = Ask("GET", "/");
  EXPECT_EQ(root.content_type, "text/html; charset=utf-8");
  // The expected text runs up to the closing tag, so neither sub/c.swf nor d.swf can follow b.swf.
  EXPECT_NE(root.body.find("<a href=\"/?movie=a.SWF\">a.SWF</a></li>\n<li><a "
                           "href=\"/?movie=b.swf\">b.swf</a></li>\n</ul>"),
            std::string::npos);
  EXPECT_EQ(Field(root, "Content-Security-Policy"),
            "script-src 'self' 'wasm-unsafe-eval'; object-src 'none'; base-uri 'none'; "
            "form-action 'none'; frame-ancestors 'self'");
  EXPECT_EQ(Field(root, "X-Frame-Options"), "SAMEORIGIN");
  // A game's own index.html takes "/", never the fixed address.
  files_.files["index.html"] = "<h1>mine</h1>";
  EXPECT_EQ(Ask("GET", "/").body, "<h1>mine</h1>");
  EXPECT_EQ(Field(Ask("GET", "/"), "X-Frame-Options"), "");
  // The fixed address is matched before any file is looked up, so index.html does not matter here.
  // The links start with the address the page was asked at: "/flashtool/?movie=" instead of
  // "/?movie=".
  const Answer fixed = Ask("GET", "/flashtool/?movie=b.swf");
  EXPECT_NE(fixed.body.find("<a href=\"/flashtool/?movie=b.swf\">"), std::string::npos);
  EXPECT_EQ(Field(fixed, "X-Frame-Options"), "SAMEORIGIN");
}

TEST_F(SiteTest, RuffleFilesAnswerNotModifiedWhileUnchanged) {
  ruffle_.files.files = {{"ruffle.js", "// ruffle"}};
  const Answer first = Ask("GET", "/ruffle/ruffle.js");
  EXPECT_EQ(first.status, 200);
  EXPECT_EQ(first.body, "// ruffle");
  const std::string tag = Field(first, "ETag");
  ASSERT_FALSE(tag.empty());
  // A matching tag ends the read before the file is put into the answer, hence the empty body.
  const Answer again = Ask("GET", "/ruffle/ruffle.js", {}, tag);
  EXPECT_EQ(again.status, 304);
  EXPECT_EQ(again.body, "");
  ruffle_.files.files["ruffle.js"] = "// ruffle 2";
  const Answer changed = Ask("GET", "/ruffle/ruffle.js", {}, tag);
  EXPECT_EQ(changed.status, 200);
  EXPECT_NE(Field(changed, "ETag"), tag);
  // Lists carry none: they are read afresh every time.
  files_.files["hs.txt"] = "&n1=a";
  EXPECT_EQ(Field(Ask("GET", "/hs.txt"), "ETag"), "");
}

TEST_F(SiteTest, TheIconIsTheGamesOwnOrAnEmptyOne) {
  const Answer none = Ask("GET", "/favicon.ico");
  EXPECT_EQ((std::pair{none.status, none.content_type}),
            (std::pair{200, std::string("image/png")}));
  EXPECT_TRUE(none.body.starts_with("\x89PNG\r\n"));
  EXPECT_EQ(Ask("GET", "/ruffle/favicon.ico").status, 404);
  files_.files = {{"favicon.ico", "ICON"}};
  EXPECT_EQ(Ask("GET", "/favicon.ico").body, "ICON");
}

TEST_F(SiteTest, MalformedFormsAndRefusedFilesTouchNothing) {
  // The 400 cases are malformed forms. The last two are well formed but name no list inside the
  // folder, so they get status 200 and a command's failure in the body.
  const struct {
    std::string_view body;
    int status;
    std::string answer;
  } kCases[] = {
      {"file=hs.txt", 400, "missing field: command\n"},
      {"command=nope&file=hs.txt", 400, "unknown command word\n"},
      {"command=hs_reset", 400, "missing field: file\n"},
      {"command=hs_eintrag&file=hs.txt&name=a", 400, "missing field: points\n"},
      {"command=hs_eintrag&file=hs.txt&name=a%00b&points=1", 400, "NUL byte in field: name\n"},
      {"command=config&file=s.txt&key=k&value=%00", 400, "NUL byte in field: value\n"},
      {"command=hs_reset&file=../hs.txt", 200, "&ok=0&error=5&message=Dateizugriff%20verweigert."},
      {"command=hs_reset&file=hs.txt%00.txt", 200,
       "&ok=0&error=5&message=Dateizugriff%20verweigert."},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.body);
    const Answer answer = Post(c.body);
    EXPECT_EQ(answer.status, c.status);
    EXPECT_EQ(answer.body, c.answer);
  }
  EXPECT_EQ(files_.writes, 0);
  // No lock taken means that each request was turned down before a command started on a list.
  EXPECT_EQ(files_.locks, 0);
}

TEST_F(SiteTest, AFormIsAnsweredWithTheListAsSavedOrTheErrorAndLogged) {
  // %5C decodes to a backslash: the log shows the name as sent, while the list is stored under
  // sub/hs.txt. The carriage return in the name is encoded again when saved, so it cannot break
  // the entry's line.
  const Answer entered = Post("command=hs_eintrag&file=sub%5Chs.txt&name=A%0D&points=5");
  EXPECT_EQ(entered.status, 200);
  EXPECT_EQ(entered.body, files_.files.at("sub/hs.txt"));
  EXPECT_NE(entered.body.find("&n1=A%0D&p1=5&d1=1.2.2026"), std::string::npos);
  EXPECT_EQ(entered.log, " command=hs_eintrag file=sub\\hs.txt done");
  EXPECT_EQ(files_.locks_held, 0);

  // The same error appears twice: percent-encoded in the body for the movie, as plain text in the
  // log.
  const Answer missing = Post("command=config&file=s.txt&key=k");
  EXPECT_EQ(missing.body, "&ok=0&error=2&message=file%20not%20found%20%2Fsite%2Fs.txt");
  EXPECT_EQ(missing.log, " command=config file=s.txt failed: error 2: file not found /site/s.txt");
  // The number set here is the error code the failed save reports, seen below as error=5.
  files_.fail_writes = 5;
  files_.fail_reason = "cannot save /site/hs.txt: this user may not write it";
  const Answer refused = Post("command=hs_reset&file=hs.txt");
  EXPECT_EQ(refused.body.substr(0, 20), "&ok=0&error=5&messag");
  EXPECT_EQ(refused.log,
            " command=hs_reset file=hs.txt failed: error 5: cannot save "
            "/site/hs.txt: this user may not write it");
}

TEST_F(SiteTest, AnExecRunsTheCommandWithTheCodePagesBytes) {
  // The name arrives as UTF-8 (c3 bc) and must be saved as the code page's single byte fc.
  const Answer answer = Exec("flashtool.exe\ths_eintrag\ths.txt\tJ\xc3\xbcrgen\t500");
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.body, "done: hs_eintrag hs.txt\n");
  EXPECT_EQ(answer.log, " command=hs_eintrag file=hs.txt done");
  EXPECT_TRUE(files_.files.at("hs.txt").starts_with("&n1=J\xfcrgen&p1=500&d1=1.2.2026\r\n"));
}

TEST_F(SiteTest, AnExecUsesOnlyListsInsideTheFolder) {
  // "game.swf" lies inside the folder but is no list. "sub\..\x.txt" would lead back inside, yet
  // is refused for its "..".
  for (std::string_view file : {"..\\evil.txt", "../evil.txt", "game.swf", "sub\\..\\x.txt"}) {
    SCOPED_TRACE(file);
    const Answer answer = Exec("flashtool.exe hs_reset " + std::string(file));
    EXPECT_EQ(answer.body,
              "failed: hs_reset " + std::string(file) + ": error 5: Dateizugriff verweigert.\n");
  }
  EXPECT_EQ(Exec("flashtool.exe config game.swf key value").body,
            "failed: config game.swf: error 5: Dateizugriff verweigert.\n");
  // Counted at this point because the commands below name a list inside the folder and may lock
  // it.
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

TEST_F(SiteTest, AnExecOfAnotherProgramIsNeverRunAndLoggedOnce) {
  const Answer first = Exec("notepad.exe\thosts.txt");
  EXPECT_EQ(first.body, "refused: \"notepad.exe\" is not flashtool.exe; nothing was started\n");
  EXPECT_EQ(first.log, " exec refused, not flashtool.exe: \"notepad.exe\"");
  // The bridge notes a refused program once; the repeat leaves an empty note, so nothing is added
  // to the log. Another program's name is noted anew.
  EXPECT_EQ(Exec("notepad.exe\thosts.txt").log, "");
  EXPECT_EQ(Exec("cmd.exe /c hs_reset x.txt").log, " exec refused, not flashtool.exe: \"cmd.exe\"");
  EXPECT_EQ(files_.locks, 0);
}

TEST_F(SiteTest, WhatTheProgramWouldShowOrIgnoreIsOnlySaid) {
  EXPECT_TRUE(
      Exec("flashtool.exe")
          .body.starts_with(
              "information message (no box in a browser): Tool f\xc3\xbcr Flash-Anwendungen/"));
  // Command words are matched with case, so HS_RESET is unknown and the list is left alone.
  EXPECT_EQ(Exec("flashtool.exe HS_RESET hs.txt").body,
            "nothing done: unknown command word \"HS_RESET\"\n");
  EXPECT_EQ(Exec("flashtool.exe config").body, "nothing done: config without a file name\n");
  // A form's fields sent to the exec address are not taken as a command: without an exec field the
  // request is malformed.
  EXPECT_EQ(Ask("POST", "/flashtool/exec", "command=hs_reset&file=hs.txt").status, 400);
  EXPECT_EQ(files_.locks, 0);
}

}  // namespace
}  // namespace flashtool::host
