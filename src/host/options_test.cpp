/*
 * Pins down how flashtool-host reads its command line, down to the exact wording of its messages,
 * and where it looks for Ruffle. Arguments go through ParseOptions, and the resulting Options are
 * either checked directly or handed on to the functions that build warnings and errors, so those
 * texts are tested with values a real command line yields. The fixture at the end builds a package
 * layout in the temporary folder, adds ruffle.js step by step and checks which folder FindRuffle
 * picks.
 */
#include "host/options.h"

#include <gtest/gtest.h>
#ifdef _WIN32
#include <process.h>
#else
#include <unistd.h>
#endif

#include <fstream>
#include <vector>

namespace flashtool::host {
namespace {

namespace fs = std::filesystem;

// Passes no own_folder, so a FOLDER is required. ParseOptions sees the arguments as a span over
// this by-value vector, which lives until the call returns.
Options Parse(std::vector<std::string> args) { return ParseOptions(args); }

TEST(ParseOptions, TakesEveryOption) {
  const Options defaults = Parse({"game"});
  EXPECT_EQ(defaults.action, Options::Action::kServe);
  EXPECT_EQ(defaults.address, "127.0.0.1");
  EXPECT_EQ(defaults.port, 8080);
  EXPECT_EQ(defaults.ruffle, "");
  EXPECT_FALSE(defaults.open);
  EXPECT_EQ(defaults.folder, "game");

  // The brackets around ::1 separate it from the port and are not kept in the address. FOLDER may
  // stand between options: "my game" follows --open, which takes no value and so does not swallow
  // it.
  const Options all = Parse({"--listen", "[::1]:0", "--open", "my game", "--ruffle", "r"});
  EXPECT_EQ(all.address, "::1");
  EXPECT_EQ(all.port, 0);
  EXPECT_EQ(all.ruffle, "r");
  EXPECT_TRUE(all.open);
  EXPECT_EQ(all.folder, "my game");

  // 65535 is the highest port accepted; the refusals below try 65536.
  EXPECT_EQ(Parse({"--listen", "0.0.0.0:65535", "g"}).port, 65535);
  // Listening takes an address; the name localhost is the loopback one.
  EXPECT_EQ(Parse({"--listen", "LocalHost:0", "g"}).address, "127.0.0.1");
  // A repeated option adds to its list instead of replacing the earlier value, and a bracketed
  // IPv6 name is stored bare: [2001:db8::1] becomes 2001:db8::1.
  EXPECT_EQ(
      Parse({"g", "--allow-host", "game.example", "--allow-host", "[2001:db8::1]"}).allowed_hosts,
      (std::vector<std::string>{"game.example", "2001:db8::1"}));
  EXPECT_EQ(Parse({"g", "--trust-proxy", "127.0.0.1", "--trust-proxy", "::1"}).trusted_proxies,
            (std::vector<std::string>{"127.0.0.1", "::1"}));
  EXPECT_EQ(defaults.client_entries, kClientEntriesPerSecond);
  EXPECT_EQ(defaults.client_connections, kClientConnections);
  // An explicit 0 must survive as 0 and not fall back to the default, because it means no limit.
  const Options limits = Parse({"g", "--client-entries", "0", "--client-connections", "500"});
  EXPECT_EQ(limits.client_entries, 0);
  EXPECT_EQ(limits.client_connections, 500);
  // The unknown option is no error here because --help comes before it. In the next check a FOLDER
  // has already been read when -h arrives, and help still wins.
  EXPECT_EQ(Parse({"--help", "--bogus"}).action, Options::Action::kHelp);
  EXPECT_EQ(Parse({"g", "-h"}).action, Options::Action::kHelp);
  EXPECT_EQ(Parse({"--version"}).action, Options::Action::kVersion);
}

TEST(ParseOptions, RefusesWhatItCannotRunAndSaysWhy) {
  // Each reason is the full text expected from what(), so rewording a message means changing it
  // here too. A malformed --listen or --allow-host value is repeated as typed, which is why an
  // empty one leaves a gap before the colon.
  const struct {
    std::vector<std::string> args;
    std::string_view reason;
  } kCases[] = {
      {{}, "no FOLDER to serve"},
      {{""}, "no FOLDER to serve"},
      {{"a", "b"}, "only one FOLDER (found a and b)"},
      {{"--port", "1", "a"}, "unknown option --port"},
      {{"a", "--listen"}, "--listen needs a value"},
      {{"a", "--ruffle"}, "--ruffle needs a value"},
      {{"a", "--ruffle", ""}, "--ruffle needs a folder"},
      {{"--listen", "8080", "a"}, "--listen 8080: expected HOST:PORT, for example 127.0.0.1:8080"},
      {{"--listen", ":8080", "a"},
       "--listen :8080: expected HOST:PORT, for example 127.0.0.1:8080"},
      {{"--listen", "[]:1", "a"}, "--listen []:1: no host before the port"},
      {{"--listen", "h:65536", "a"}, "--listen h:65536: the port must be a number from 0 to 65535"},
      {{"--listen", "h:", "a"}, "--listen h:: the port must be a number from 0 to 65535"},
      {{"--listen", "h:-1", "a"}, "--listen h:-1: the port must be a number from 0 to 65535"},
      {{"--listen", "h:999999", "a"},
       "--listen h:999999: the port must be a number from 0 to 65535"},
      {{"--listen", "game.example:80", "a"},
       "--listen game.example:80: HOST must be an IP address or localhost"},
      {{"--listen", "[::1:80", "a"}, "--listen [::1:80: HOST must be an IP address or localhost"},
      {{"a", "--allow-host"}, "--allow-host needs a value"},
      {{"--allow-host", "", "a"},
       "--allow-host : expected a host name or IP address without port, for example "
       "game.example"},
      {{"--allow-host", "game.example:8080", "a"},
       "--allow-host game.example:8080: expected a host name or IP address without port, for "
       "example game.example"},
      {{"--allow-host", "http://game.example/", "a"},
       "--allow-host http://game.example/: expected a host name or IP address without port, "
       "for example game.example"},
      {{"--trust-proxy", "proxy.example", "a"},
       "--trust-proxy proxy.example: expected the IP address the proxy connects from, for "
       "example 127.0.0.1"},
      {{"--client-entries", "-1", "a"}, "--client-entries -1: expected a number (0: no limit)"},
      {{"--client-connections", "", "a"}, "--client-connections : expected a number (0: no limit)"},
  };
  for (const auto& c : kCases) {
    // Adds the arguments to a failure's output, since all cases run through the same lines and
    // could not be told apart otherwise.
    SCOPED_TRACE(testing::PrintToString(c.args));
    try {
      Parse(c.args);
      // Reached when Parse returned instead of throwing. The failure is not fatal, so the
      // remaining cases still run.
      ADD_FAILURE() << "accepted";
    } catch (const UsageError& e) {
      // The string_view on the right makes this a comparison of characters, not of pointers.
      EXPECT_EQ(e.what(), c.reason);
    }
  }
}

// Where the program stands in a folder of its own (Windows), a double click starts
// it with no argument and a folder dropped onto it with that folder alone.
TEST(ParseOptions, APlayersStartServesTheProgramsFolderOrTheOneDroppedAndOpensIt) {
  const std::string own = "C:\\Spiele\\flashtool";
  // The page opens for no arguments, for a FOLDER alone or for --open. Adding --listen makes it an
  // ordinary start, so open stays false there even with the same folder.
  const struct {
    std::vector<std::string> args;
    std::string folder;
    bool open;
  } kCases[] = {
      {{}, own, true},
      {{"D:\\Mein Spiel"}, "D:\\Mein Spiel", true},
      {{"--listen", "127.0.0.1:8081"}, own, false},
      {{"--open"}, own, true},
      {{"--listen", "127.0.0.1:8081", "D:\\Mein Spiel"}, "D:\\Mein Spiel", false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    // Called directly because Parse leaves own_folder empty.
    const Options options = ParseOptions(c.args, own);
    EXPECT_EQ(options.action, Options::Action::kServe);
    EXPECT_EQ(options.folder, c.folder);
    EXPECT_EQ(options.open, c.open);
  }
  EXPECT_EQ(ParseOptions(std::vector<std::string>{"--version"}, own).action,
            Options::Action::kVersion);
  // Elsewhere a FOLDER is needed, and naming it opens nothing.
  EXPECT_THROW(Parse({}), UsageError);
  // The same lone folder as in the second case above, where a given own_folder made it open the
  // page.
  EXPECT_FALSE(Parse({"D:\\Mein Spiel"}).open);
}

TEST(NonLoopbackWarning, SaysWhoCanReachTheHostAndWhichNamesItAnswers) {
  EXPECT_FALSE(ListensBeyondLoopback("127.0.0.1"));
  EXPECT_FALSE(ListensBeyondLoopback("::1"));
  EXPECT_TRUE(ListensBeyondLoopback("0.0.0.0"));
  EXPECT_TRUE(ListensBeyondLoopback("::"));
  EXPECT_TRUE(ListensBeyondLoopback("192.0.2.1"));
  // Without allowed names the sentence ends by pointing to --allow-host. With names, as in the
  // next check, it lists them there instead, in the order given and separated by commas.
  EXPECT_EQ(NonLoopbackWarning(Parse({"--listen", "[::]:8080", "g"})),
            "flashtool-host: warning: listening on [::]:8080, other machines can reach the "
            "host, read the files in its folder and run commands on its lists; it answers only "
            "requests addressed to localhost, the IP address they reached or a name given with "
            "--allow-host NAME\n");
  EXPECT_EQ(NonLoopbackWarning(Parse({"--listen", "0.0.0.0:1", "--allow-host", "a.example",
                                      "--allow-host", "b.example", "g"})),
            "flashtool-host: warning: listening on 0.0.0.0:1, other machines can reach the "
            "host, read the files in its folder and run commands on its lists; it answers only "
            "requests addressed to localhost, the IP address they reached or a.example, "
            "b.example\n");
}

TEST(HelpText, ExplainsEveryOption) {
  const std::string help = HelpText();
  // With position 0, rfind can match only at the very start, so this checks that the help begins
  // with kUsage.
  EXPECT_EQ(help.rfind(kUsage, 0), 0u);
  // kUsage has no space right after FOLDER, --open or --version, so the words here that end in one
  // can match only in the explanations that follow it.
  for (std::string_view word :
       {"FOLDER ", "--listen HOST:PORT", "--allow-host NAME", "--trust-proxy ADDRESS",
        "--client-entries N", "--client-connections N", "--ruffle DIR", "--open ",
        "--exec-name NAME", "--exec-codepage 1250|1251|1252", "--help ", "--version ",
        "/flashtool/?movie=NAME", "Ctrl+C"}) {
    EXPECT_NE(help.find(word), std::string::npos) << word;
  }
  EXPECT_EQ(VersionText(), std::string("flashtool-host ") + FLASHTOOL_VERSION + "\n");
}

TEST(BaseUrl, PutsAnIpv6AddressInBrackets) {
  EXPECT_EQ(BaseUrl("127.0.0.1", 8080), "http://127.0.0.1:8080/");
  EXPECT_EQ(BaseUrl("::1", 80), "http://[::1]:80/");
  // Without in_use the message is a single line with no newline at its end.
  EXPECT_EQ(ListenError(Parse({"--listen", "[::1]:80", "g"}), "Address already in use"),
            "flashtool-host: cannot listen on [::1]:80: Address already in use");
  // The suggested port is the one after the port in use, on the same address: 8080 gives 8081.
  EXPECT_EQ(ListenError(Parse({"--listen", "127.0.0.1:8080", "g"}), "Address already in use", true),
            "flashtool-host: cannot listen on 127.0.0.1:8080: Address already in use\n"
            "flashtool-host: another flashtool-host may be running at http://127.0.0.1:8080/ "
            "already (stop it with Ctrl+C in its window), or start this one on another port: "
            "--listen 127.0.0.1:8081");
}

// A package's layout: the program in bin/ (POSIX) or x64\ (the 64-bit Windows
// host), the Ruffle installed with it where that program looks second.
class Ruffle : public testing::Test {
 protected:
  // The process id and the test's name keep test programs and tests that run at the same time out
  // of each other's folders.
  void SetUp() override {
    root_ =
        fs::temp_directory_path() / ("flashtool_options_test_" + std::to_string(getpid()) + "_" +
                                     testing::UnitTest::GetInstance()->current_test_info()->name());
    // An earlier run with the same process id may have left its tree behind, and an old ruffle.js
    // in it would change what FindRuffle finds.
    fs::remove_all(root_);
#ifdef _WIN32
    program_ = root_ / "x64" / "flashtool-host.exe";
    installed_ = root_ / "ruffle";
#else
    program_ = root_ / "bin" / "flashtool-host";
    installed_ = root_ / "share" / "flashtool" / "ruffle";
#endif
    // Only the folder of the program is made, not the program itself: FindRuffle works from its
    // path. The installed folder starts without ruffle.js, and Script adds it when a test wants
    // it.
    fs::create_directories(program_.parent_path());
    fs::create_directories(installed_);
    fs::create_directories(root_ / "npm" / "node_modules" / "@ruffle-rs" / "ruffle");
    // The unnamed stream creates an empty file and closes it at the end of the statement. Empty is
    // enough, because the file's presence is what marks Ruffle's folder.
    std::ofstream(root_ / "npm" / "node_modules" / "@ruffle-rs" / "ruffle" / "ruffle.js");
  }
  void TearDown() override { fs::remove_all(root_); }
  // The folder must exist already: an ofstream creates no folders, and a failed open would go
  // unnoticed here.
  void Script(const fs::path& folder) { std::ofstream(folder / "ruffle.js") << "x"; }

  // Everything a test creates lies below this folder, so one remove_all cleans up.
  fs::path root_;
  fs::path program_;
  fs::path installed_;
};

TEST_F(Ruffle, FoundBesideTheProgramThenWhereThePackageInstallsIt) {
  Options options;
  // The installed folder exists at this point but is empty, so a folder without ruffle.js does not
  // count as found.
  EXPECT_EQ(FindRuffle(options, program_), std::nullopt);
  EXPECT_EQ(FindRuffle(options, fs::path()), std::nullopt);
  Script(installed_);
  EXPECT_EQ(FindRuffle(options, program_), installed_);
  const fs::path beside = program_.parent_path() / "ruffle";
  fs::create_directories(beside);
  // The folder beside the program comes first in the order but has no ruffle.js yet, so the search
  // passes over it to the installed one.
  EXPECT_EQ(FindRuffle(options, program_), installed_);
  Script(beside);
  // With ruffle.js in both places, the one beside the program wins.
  EXPECT_EQ(FindRuffle(options, program_), beside);
}

TEST_F(Ruffle, AGivenFolderMustHoldRuffleJs) {
  // Puts a usable Ruffle where the program would look by itself, so that the refusal below shows a
  // bad --ruffle is not quietly replaced by it.
  Script(installed_);
  Options options;
  options.ruffle = (root_ / "npm" / "node_modules" / "@ruffle-rs" / "ruffle").string();
  EXPECT_EQ(FindRuffle(options, program_), fs::path(options.ruffle));

  // This folder holds ruffle.js three levels down, not directly, and FindRuffle does not search
  // subfolders.
  options.ruffle = (root_ / "npm").string();
  try {
    FindRuffle(options, program_);
    ADD_FAILURE() << "the npm prefix was taken for Ruffle's folder";
  } catch (const UsageError& e) {
    EXPECT_EQ(std::string(e.what()),
              "--ruffle " + options.ruffle +
                  ": no ruffle.js there; expected the folder of Ruffle's self-hosted web files, "
                  "the one holding ruffle.js (in npm: node_modules/@ruffle-rs/ruffle)");
  }
}

}  // namespace
}  // namespace flashtool::host
