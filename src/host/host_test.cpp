#include "host/host.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

namespace flashtool::host {
namespace {

namespace fs = std::filesystem;

using Fields = std::vector<std::pair<std::string, std::string>>;

TEST(DecodeForm, DecodesBytesAndKeepsBrokenEscapes) {
  const struct {
    std::string_view body;
    Fields fields;
  } kCases[] = {
      {"a=1&b=2", {{"a", "1"}, {"b", "2"}}},
      {"name=Tom+%26+Jerry", {{"name", "Tom & Jerry"}}},
      {"n=%c3%BC%00%0D%0A", {{"n", std::string("\xc3\xbc\0\r\n", 5)}}},
      {"n=100%&m=%4&o=%zz&p=%", {{"n", "100%"}, {"m", "%4"}, {"o", "%zz"}, {"p", "%"}}},
      {"k=a=b&flag&&=v&", {{"k", "a=b"}, {"flag", ""}, {"", "v"}}},
      {"%6eame=x", {{"name", "x"}}},
      {"", {}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.body);
    EXPECT_EQ(DecodeForm(c.body), c.fields);
  }
}

TEST(UrlEncode, LeavesOnlyUnreservedBytes) {
  EXPECT_EQ(UrlEncode("Dateizugriff verweigert."), "Dateizugriff%20verweigert.");
  EXPECT_EQ(UrlEncode("'1a' g\xc3\xbc&=+%~-_"), "%271a%27%20g%C3%BC%26%3D%2B%25~-_");
}

TEST(SameOrigin, OnlyTheAddressTheRequestWasSentTo) {
  const struct {
    std::string_view origin, referer, host;
    bool same;
  } kCases[] = {
      {"", "", "127.0.0.1:8080", true},
      {"http://127.0.0.1:8080", "", "127.0.0.1:8080", true},
      {"HTTP://LOCALHOST:8080", "", "localhost:8080", true},
      {"", "http://127.0.0.1:8080/?movie=a.swf", "127.0.0.1:8080", true},
      {"", "http://127.0.0.1:8080", "127.0.0.1:8080", true},
      {"http://127.0.0.1:8081", "", "127.0.0.1:8080", false},
      {"https://127.0.0.1:8080", "", "127.0.0.1:8080", false},
      {"null", "", "127.0.0.1:8080", false},
      {"http://127.0.0.1:8080", "", "", false},
      {"", "http://127.0.0.1:8080.evil.example/", "127.0.0.1:8080", false},
      {"", "http://evil.example/http://127.0.0.1:8080/", "127.0.0.1:8080", false},
      {"", "garbage", "127.0.0.1:8080", false},
      {"http://127.0.0.1:8080", "http://evil.example/", "127.0.0.1:8080", false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.origin) + " | " + std::string(c.referer));
    EXPECT_EQ(SameOrigin(c.origin, c.referer, c.host), c.same);
  }
}

TEST(IsLoopbackName, LocalhostAndTheLoopbackAddressesWithOrWithoutPort) {
  for (std::string_view name : {"127.0.0.1", "127.0.0.1:8080", "127.1.2.3:1", "localhost",
                                "LOCALHOST:8080", "::1", "[::1]:8080", "[::1]"}) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(IsLoopbackName(name));
  }
  for (std::string_view name :
       {"", "0.0.0.0", "128.0.0.1", "127.0.0.1.evil.example", "127.0.0.1.evil.example:8080",
        "evil.example:8080", "127.0.0", "127.0.0.256", "localhost.evil.example", "[::2]:8080",
        "::", "127.0.0.01x", "[::1"}) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(IsLoopbackName(name));
  }
}

class Files : public testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("flashtool_host_test_" + std::to_string(::getpid()));
    fs::remove_all(root_);
    fs::create_directories(root_ / "site" / "sub");
    fs::create_directories(root_ / "outside");
    std::ofstream(root_ / "outside" / "secret.txt") << "x";
    std::ofstream(root_ / "site" / "hs.txt") << "x";
    std::ofstream(root_ / "site" / "m.swf") << "x";
    fs::create_symlink(root_ / "outside", root_ / "site" / "out");
    fs::create_symlink("m.swf", root_ / "site" / "movie.txt");
    site_ = fs::canonical(root_ / "site");
  }
  void TearDown() override { fs::remove_all(root_); }

  fs::path root_;
  fs::path site_;
};

TEST_F(Files, ListFilesAreTxtFilesInsideTheFolder) {
  const struct {
    std::string_view file;
    bool allowed;
  } kCases[] = {
      {"hs.txt", true},          {"new.TXT", true},      {"sub\\new.txt", true},
      {"nodir/new.txt", true},   {"../hs.txt", false},   {"sub/../hs.txt", false},
      {"out/secret.txt", false}, {"out/new.txt", false}, {"movie.txt", false},
      {"m.swf", false},          {"sub.txt/", false},    {"/hs.txt", false},
      {"C:hs.txt", false},       {".txt", false},        {"sub", false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.file);
    EXPECT_EQ(AllowedListFile(site_, c.file).has_value(), c.allowed);
  }
}

TEST_F(Files, ServedFilesAreRegularFilesInsideTheFolder) {
  EXPECT_EQ(ServedFile(site_, "/m.swf"), site_ / "m.swf");
  EXPECT_EQ(ServedFile(site_, "/movie.txt"), site_ / "m.swf");
  for (std::string_view path : {"/", "/sub", "/sub/", "/out/secret.txt", "/../outside/secret.txt",
                                "m.swf", "/sub\\..\\m.swf", "/missing"}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(ServedFile(site_, path), std::nullopt);
  }
}

}  // namespace
}  // namespace flashtool::host
