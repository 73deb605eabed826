/*
 * Checks the rules around a command: how forms and names are decoded, who may call, how much one
 * client may ask for, how several commands share one save, and how requests queue for a file or a
 * slot. Most tests walk a table of inputs and expected results, and SCOPED_TRACE puts the failing
 * row into the message. Files live in a MemoryFileSystem and times are mostly passed in, so little
 * depends on the disk or on real waiting. The queue tests fix their order by running an io_context
 * by hand or by watching Waiting(). Tests share no state, as each builds its own objects.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/errors.h"
#include "exchange/answer.h"
#include "exchange/form.h"
#include "exchange/paths.h"
#include "host/admission.h"
#include "host/client_limits.h"
#include "host/list_batch.h"
#include "host/request_gate.h"
#include "host/request_reader.h"
#include "host/start_page.h"
#include "testing/memory_files.h"

namespace flashtool::host {
namespace {

using Fields = std::vector<std::pair<std::string, std::string>>;

// The body is split at "&" and at the first "=" before anything is decoded. So the %26 in
// "Tom+%26+Jerry" becomes a "&" inside the value and starts no new field, and "k=a=b" keeps "a=b"
// as its value.
TEST(DecodeForm, DecodesBytesAndKeepsBrokenEscapes) {
  const struct {
    std::string_view body;
    // Compared as a list, so the order of the fields counts. An empty piece, as between "&&",
    // gives no field, while "=v" gives one with an empty name. The string with a NUL needs its
    // length of 5 (two bytes for the umlaut, then NUL, CR, LF), because a plain literal would end
    // at the NUL.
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

// A blank becomes %20 and a "+" becomes %2B, so a form decoder that reads "+" as a blank still
// gets the same bytes back. Hex digits are written in upper case.
TEST(UrlEncode, LeavesOnlyUnreservedBytes) {
  EXPECT_EQ(UrlEncode("Dateizugriff verweigert."), "Dateizugriff%20verweigert.");
  // Encoding goes byte by byte: the umlaut is two UTF-8 bytes and gives two escapes, %C3%BC.
  EXPECT_EQ(UrlEncode("'1a' g\xc3\xbc&=+%~-_"), "%271a%27%20g%C3%BC%26%3D%2B%25~-_");
}

// Each field that was sent must match by itself, so a good Origin does not make up for a foreign
// Referer. Scheme, name and port all count and only letter case is ignored. A Referer is compared
// up to the end of its authority, which is why a port followed by more host labels fails, as does
// the own address appearing later in the path.
TEST(SameOrigin, OnlyTheAddressTheRequestWasSentTo) {
  const struct {
    // An empty origin or referer means the field was not sent and is no reason to refuse. An empty
    // host matches no origin, so a request that sends an Origin without a Host fails.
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

// A port is dropped before the name is judged, but the colons of a bare "::1" must not be taken
// for the start of one.
TEST(IsLoopbackName, LocalhostAndTheLoopbackAddressesWithOrWithoutPort) {
  for (std::string_view name : {"127.0.0.1", "127.0.0.1:8080", "127.1.2.3:1", "localhost",
                                "LOCALHOST:8080", "::1", "[::1]:8080", "[::1]"}) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(IsLoopbackName(name));
  }
  // Near misses: a loopback address continued by further labels, three parts instead of four, a
  // last part of 256, an unclosed bracket. The all-zero addresses mean every interface when
  // listened on and so are not loopback.
  for (std::string_view name :
       {"", "0.0.0.0", "128.0.0.1", "127.0.0.1.evil.example", "127.0.0.1.evil.example:8080",
        "evil.example:8080", "127.0.0", "127.0.0.256", "localhost.evil.example", "[::2]:8080",
        "::", "127.0.0.01x", "[::1"}) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(IsLoopbackName(name));
  }
}

// The host name is checked for reads too, since a rebinding page could otherwise read answers with
// GET. A foreign Referer passes on GET, where it may be just a link from another site, but not on
// POST.
TEST(RefuseCaller, HostAndOriginForEveryMethodRefererForChanges) {
  const HostNames loopback("127.0.0.1");
  const HostNames everywhere("0.0.0.0");
  const struct {
    // In order: method, Host field, Origin, Referer, and the local address the request reached. A
    // host listening everywhere compares the Host field with that last one.
    Caller caller;
    // A reference, so both HostNames objects have to be declared before the table and outlive it.
    const HostNames& names;
    // Nothing means the request may go on. Otherwise the exact wording is compared, so changing a
    // message means changing it here.
    std::optional<std::string> refusal;
  } kCases[] = {
      {{"GET", "127.0.0.1:8080", "", "", "127.0.0.1"}, loopback, std::nullopt},
      {{"GET", "evil.example:8080", "", "", "127.0.0.1"},
       loopback,
       "request for another host name refused"},
      {{"HEAD", "evil.example:8080", "", "", "127.0.0.1"},
       loopback,
       "request for another host name refused"},
      {{"GET", "evil.example:8080", "", "", "192.0.2.1"},
       everywhere,
       "request for another host name refused"},
      {{"GET", "192.0.2.1:8080", "", "", "192.0.2.1"}, everywhere, std::nullopt},
      {{"GET", "127.0.0.1:8080", "http://evil.example", "", "127.0.0.1"},
       loopback,
       "cross-origin request refused"},
      {{"GET", "127.0.0.1:8080", "", "http://evil.example/", "127.0.0.1"}, loopback, std::nullopt},
      {{"POST", "127.0.0.1:8080", "", "http://evil.example/", "127.0.0.1"},
       loopback,
       "cross-origin request refused"},
      {{"POST", "", "", "", "127.0.0.1"}, loopback, "request for another host name refused"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.caller.method) + " " + std::string(c.caller.host));
    EXPECT_EQ(RefuseCaller(c.caller, c.names), c.refusal);
  }
}

// Only a trusted proxy's fields count, and of the chain it passes on only the hops
// it and other trusted proxies added: what a client wrote there itself is ignored.
TEST(ClientOf, ForwardingFieldsFromTrustedProxiesOnly) {
  // Two proxies are trusted, so that a chain through both can be tested as well as a single hop.
  const TrustedProxies proxies({"127.0.0.1", "10.0.0.2"});
  const struct {
    std::string_view peer;
    // In order: Forwarded, X-Forwarded-For, and the forwarded host and scheme. The X-Forwarded-For
    // chain is judged from its right end: with three entries of which the last is a trusted proxy,
    // that one is skipped, the middle one becomes the client, and the first has no effect.
    ForwardingFields fields;
    // The address, host name and scheme to judge the request by, and whether it came through a
    // trusted proxy. The last stays true even when the chain held no usable address and the peer
    // itself is taken as the client.
    Client client;
  } kCases[] = {
      // Not a proxy: every field ignored.
      {"192.0.2.9",
       {"for=198.51.100.1;host=evil.example;proto=https", "198.51.100.1", "evil.example", "https"},
       {"192.0.2.9", "game.example", "http", false}},
      // The proxy's own client, the name and scheme it was reached by.
      {"127.0.0.1",
       {"", "198.51.100.1", "game.example:8443", "https"},
       {"198.51.100.1", "game.example:8443", "https", true}},
      // A client's forged entry stands before the one the proxy added.
      {"127.0.0.1",
       {"", "6.6.6.6, 198.51.100.1", "", ""},
       {"198.51.100.1", "game.example", "http", true}},
      // Two trusted proxies in a row: the address before them.
      {"127.0.0.1",
       {"", "6.6.6.6, 198.51.100.1, 10.0.0.2", "", ""},
       {"198.51.100.1", "game.example", "http", true}},
      // Forwarded alone: quoted IPv6 with a port, parameters in any case.
      {"::ffff:127.0.0.1",
       {"for=6.6.6.6, For=\"[2001:db8::1]:4711\";Proto=HTTPS;host=game.example", "", "", ""},
       {"2001:db8::1", "game.example", "https", true}},
      // Beside an X-Forwarded-For (the proxy's), a Forwarded is a client's own.
      {"127.0.0.1",
       {"for=6.6.6.6;proto=https;host=evil.example", "198.51.100.1", "", ""},
       {"198.51.100.1", "game.example", "http", true}},
      // What is no address ends the chain at the nearest hop; an unknown scheme is none.
      {"127.0.0.1",
       {"", "198.51.100.1, unknown", "", "gopher"},
       {"127.0.0.1", "game.example", "http", true}},
      {"127.0.0.1", {}, {"127.0.0.1", "game.example", "http", true}},
      {"127.0.0.1",
       {"", "198.51.100.7:5000", "", ""},
       {"198.51.100.7", "game.example", "http", true}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.peer) + " " + std::string(c.fields.x_forwarded_for));
    // "game.example" stands for the request's own Host field. It is the result wherever no trusted
    // proxy forwarded another name.
    const Client client = ClientOf(proxies, c.peer, "game.example", c.fields);
    EXPECT_EQ(client.address, c.client.address);
    EXPECT_EQ(client.host, c.client.host);
    EXPECT_EQ(client.scheme, c.client.scheme);
    EXPECT_EQ(client.proxied, c.client.proxied);
  }
  // An empty list trusts nobody, not even a peer on this machine.
  EXPECT_FALSE(TrustedProxies().Trusts("127.0.0.1"));
}

// Behind a proxy that ends TLS the page's origin is https://NAME, and the name is
// the forwarded one.
TEST(RefuseCaller, JudgesTheSchemeAPageWasLoadedWith) {
  // The second argument adds public names to those that follow from the listening address. Without
  // it the name of the page would be refused before its scheme mattered.
  const HostNames names("127.0.0.1", {"game.example"});
  Caller caller{"POST",      "game.example", "https://game.example", "https://game.example/m.html",
                "127.0.0.1", "https"};
  EXPECT_EQ(RefuseCaller(caller, names), std::nullopt);
  caller.scheme = "http";
  EXPECT_EQ(RefuseCaller(caller, names), "cross-origin request refused");
}

TEST(ClientLimits, EachClientItsOwnAllowanceRefilledWithTime) {
  using namespace std::chrono_literals;
  // Two entries a second and one open connection for each client.
  ClientLimits limits(2, 1);
  // The time is an argument of the calls, so the test moves the clock itself and never sleeps.
  const auto start = ClientLimits::Clock::time_point() + 1h;
  // A burst of three seconds' worth, then one more each half second.
  for (int i = 0; i < 6; ++i) EXPECT_EQ(limits.TakeEntry("a", start), std::nullopt) << i;
  // Nothing means the entry was granted. A refusal carries a number, here 1, although the next
  // entry is due after only half a second.
  EXPECT_EQ(limits.TakeEntry("a", start), 1);
  EXPECT_EQ(limits.TakeEntry("b", start), std::nullopt);
  EXPECT_EQ(limits.TakeEntry("a", start + 500ms), std::nullopt);
  // Half a second at two a second refills exactly one entry, and the call before has just used it.
  EXPECT_EQ(limits.TakeEntry("a", start + 500ms), 1);
  // Connections: given back on close.
  EXPECT_TRUE(limits.Open("a", start));
  EXPECT_FALSE(limits.Open("a", start));
  EXPECT_TRUE(limits.Open("b", start));
  limits.Close("a");
  EXPECT_TRUE(limits.Open("a", start));
  // Said once a minute.
  EXPECT_TRUE(limits.FirstRefusalInAMinute("a", start));
  // The minute counts from the refusal that was reported: at 59 s still silent, at 61 s reported
  // again.
  EXPECT_FALSE(limits.FirstRefusalInAMinute("a", start + 59s));
  EXPECT_TRUE(limits.FirstRefusalInAMinute("a", start + 61s));
  // Clients with nothing open and a whole allowance are forgotten.
  limits.Close("a");
  limits.Close("b");
  for (int i = 0; i < 1000; ++i) limits.TakeEntry(std::to_string(i), start + 62s);
  EXPECT_EQ(limits.TakeEntry("z", start + 200s), std::nullopt);
  // The thousand clients each spent one entry, which half a second refills. By the call for "z",
  // 138 s later, they are all whole again and dropped. Only "z" stays, having just spent an entry
  // of its own.
  EXPECT_EQ(limits.Remembered(), 1u);
  // 0: no limit.
  ClientLimits none(0, 0);
  // Close is never called here, so a hidden connection limit would show on the second round, and
  // an entry limit would show within the hundred.
  for (int i = 0; i < 100; ++i) {
    EXPECT_EQ(none.TakeEntry("a", start), std::nullopt);
    EXPECT_TRUE(none.Open("a", start));
  }
}

// A limit of 0 gives the constant. Otherwise the cap is (limit - 64) / 2, but at least 16: 1024
// gives 960 / 2 = 480, while 70 would give 3 and is raised to 16.
TEST(ConnectionCap, FollowsTheDescriptorLimit) {
  EXPECT_EQ(ConnectionCap(0), kMaxConnections);
  EXPECT_EQ(ConnectionCap(1024), 480u);
  EXPECT_EQ(ConnectionCap(1 << 20), ((1u << 20) - 64) / 2);
  EXPECT_EQ(ConnectionCap(70), 16u);
}

// A batch leaves what its commands run one after another leave, with one save,
// and each answered command sees the list as saved.
TEST(RunBatch, OneSaveForTheCommandsOfOneList) {
  // Builds a request that adds one name with its points to the same list each time, as a batch is
  // for one list.
  const auto entry = [](std::string name, std::string points) {
    return Request{.command = "hs_eintrag", .file = "l.txt", .data = {name, points}};
  };
  // The second entry has "x" for its points and must fail, which shows that a failed command
  // neither stops nor spoils those after it. The last request uses another command word, so a
  // batch may mix them.
  const std::vector<Request> requests = {
      entry("Anna", "5"), entry("Bo", "x"), entry("Cy", "9"),
      Request{.command = "config", .file = "l.txt", .data = {"ok", "1"}}};
  // The date is fixed, so both ways of running write the same bytes and the files can be compared
  // whole.
  const auto run = [&](MemoryFileSystem& files, std::span<const Request> batch) {
    const Services services{.files = files,
                            .date_text = [] { return std::string("14.12.2026"); },
                            .work_dir = "/g/",
                            .read_back = true};
    return RunBatch(batch, services, "l.txt");
  };
  // Alone, one by one: the reference.
  MemoryFileSystem alone;
  std::vector<Outcome> expected;
  // Each command is a batch of one on the same file system, so it starts from what the commands
  // before it left.
  for (const Request& request : requests) expected.push_back(run(alone, {&request, 1})[0]);

  MemoryFileSystem together;
  const std::vector<Outcome> outcomes = run(together, requests);
  // The whole set of files is compared, so a stray extra file would fail the test as well as a
  // wrong list.
  EXPECT_EQ(together.files, alone.files);
  // Four commands, yet one write and one lock. Running them singly inside the batch would give the
  // right list but fail here.
  EXPECT_EQ(together.writes, 1);
  EXPECT_EQ(together.locks, 1);
  // Stops the test on a wrong count, since the loop below uses the same index for both vectors.
  ASSERT_EQ(outcomes.size(), requests.size());
  for (size_t i = 0; i < outcomes.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(outcomes[i].kind, expected[i].kind);
    EXPECT_EQ(outcomes[i].error_code, expected[i].error_code);
    // A command that is done carries the list as it stands after the whole batch, not after its
    // own step: the first entry's content already includes what the later ones changed.
    if (outcomes[i].kind == Outcome::Kind::kDone) {
      EXPECT_EQ(outcomes[i].content, together.files["l.txt"]);
    }
  }
  EXPECT_EQ(outcomes[1].kind, Outcome::Kind::kFailed);

  // A save that fails: each command runs alone again and meets it in its own words.
  MemoryFileSystem full;
  // Makes writes fail with this code, and the reason text below must reach the outcome unchanged.
  full.fail_writes = kErrorDiskFull;
  full.fail_reason = "no room";
  for (const Outcome& outcome : run(full, requests)) {
    EXPECT_NE(outcome.kind, Outcome::Kind::kDone);
  }
  EXPECT_EQ(run(full, requests)[0].reason, "no room");
  // A failed save must leave no file behind, not even an empty or partial one.
  EXPECT_TRUE(full.files.empty());
}

// Beyond loopback a rebinding page still sends its own name: only the host's own
// names pass, whatever address the request reached.
TEST(HostNames, OnlyTheHostsOwnNamesAndThoseGiven) {
  // The first argument is the address listened on, the second the further names that are allowed.
  // The mixed case here and in the rows shows that names match in any case.
  const HostNames loopback("127.0.0.1", {"Game.Example"});
  const HostNames any_v4("0.0.0.0", {"game.example", "203.0.113.7"});
  const HostNames any_v6("::");
  const HostNames lan("192.0.2.1");
  const struct {
    const HostNames& names;
    // `local` is the address the connection reached. When listening on all interfaces, a Host that
    // is an address must equal it, also when IPv4 arrives in its IPv6-mapped form. A name given
    // explicitly passes whatever `local` is, and an empty `local` vouches for no address.
    std::string_view host, local;
    bool allowed;
  } kCases[] = {
      {loopback, "localhost:8080", "127.0.0.1", true},
      {loopback, "game.example:8080", "127.0.0.1", true},
      {loopback, "127.0.0.2:8080", "127.0.0.1", true},
      {loopback, "192.0.2.1:8080", "192.0.2.1", false},
      {loopback, "evil.example:8080", "127.0.0.1", false},
      {any_v4, "192.0.2.1:8080", "192.0.2.1", true},
      {any_v4, "192.0.2.1", "192.0.2.1", true},
      {any_v4, "192.0.2.2:8080", "192.0.2.1", false},
      {any_v4, "GAME.example:8080", "192.0.2.1", true},
      {any_v4, "203.0.113.7:8080", "10.0.0.5", true},
      {any_v4, "game.example.evil.example:8080", "192.0.2.1", false},
      {any_v4, "192.0.2.1.evil.example:8080", "192.0.2.1", false},
      {any_v4, "localhost:8080", "127.0.0.1", true},
      {any_v4, "evil.example:8080", "192.0.2.1", false},
      {any_v4, "", "192.0.2.1", false},
      {any_v4, "192.0.2.1:8080", "", false},
      {any_v6, "192.0.2.1:8080", "::ffff:192.0.2.1", true},
      {any_v6, "[2001:db8::1]:8080", "2001:db8::1", true},
      {any_v6, "[2001:db8::1]:8080", "2001:db8::2", false},
      {any_v6, "[2001:db8::1:8080", "2001:db8::1", false},
      {lan, "192.0.2.1:8080", "192.0.2.1", true},
      {lan, "0.0.0.0:8080", "192.0.2.1", false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.host) + " at " + std::string(c.local));
    EXPECT_EQ(c.names.Allows(c.host, c.local), c.allowed);
  }
}

// The port must be plain digits from 1 to 65535. A very long one must be refused too and not wrap
// round into that range. Anything beyond name and port, such as user information or a path, makes
// the whole field invalid.
TEST(HostFieldName, ANameWithAtMostAPort) {
  const struct {
    std::string_view field;
    // The name without port or brackets, its letter case kept. A bare "::1" gives nothing, because
    // outside brackets its colons cannot be told from the one before a port.
    std::optional<std::string_view> name;
  } kCases[] = {
      {"localhost", "localhost"},
      {"127.0.0.1:8080", "127.0.0.1"},
      {"Game.Example:1", "Game.Example"},
      {"my_pc-2:65535", "my_pc-2"},
      {"[::1]:8080", "::1"},
      {"[2001:db8::1]", "2001:db8::1"},
      {"localhost:8080@evil.example", std::nullopt},
      {"user@localhost:8080", std::nullopt},
      {"127.0.0.1:99999999999999999999", std::nullopt},
      {"127.0.0.1:65536", std::nullopt},
      {"127.0.0.1:0", std::nullopt},
      {"127.0.0.1:", std::nullopt},
      {"127.0.0.1:+80", std::nullopt},
      {"127.0.0.1:80:80", std::nullopt},
      {"localhost/x", std::nullopt},
      {"local host", std::nullopt},
      {"::1", std::nullopt},
      {"[::1]x", std::nullopt},
      {"[::1", std::nullopt},
      {"[]:80", std::nullopt},
      {"[fe80::1%25eth0]", std::nullopt},
      {"", std::nullopt},
      {":8080", std::nullopt},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.field);
    EXPECT_EQ(HostFieldName(c.field), c.name);
  }
}

// A head that a proxy and the host could read as different requests, or that names
// no one host, goes no further than its head.
TEST(RequestReader, OnlyHeadsFramedOneWayForOneHostGoOn) {
  // If two programs disagree on where a body ends, the rest of it may pass for a second request.
  // So one Content-Length or a single "chunked" in any case is accepted, while a repeated field is
  // refused even when both copies agree. A missing Host is refused like a doubled one.
  const struct {
    std::string_view fields;
    bool refused;
  } kCases[] = {
      {"Host: 127.0.0.1\r\nContent-Length: 3\r\n", false},
      {"Host: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n", false},
      {"Host: 127.0.0.1\r\nTransfer-Encoding: Chunked\r\n", false},
      {"Host: 127.0.0.1\r\n", false},
      {"Host: 127.0.0.1\r\nTransfer-Encoding: gzip, chunked\r\n", true},
      {"Host: 127.0.0.1\r\nTransfer-Encoding: chunked, chunked\r\n", true},
      {"Host: 127.0.0.1\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n", true},
      {"Host: 127.0.0.1\r\nTransfer-Encoding: chunked, identity\r\nContent-Length: 3\r\n", true},
      {"Host: 127.0.0.1\r\nTransfer-Encoding: xchunked\r\nContent-Length: 3\r\n", true},
      {"Host: 127.0.0.1\r\nContent-Length: 3\r\nContent-Length: 3\r\n", true},
      {"Host: 127.0.0.1\r\nHost: evil.example\r\n", true},
      {"", true},
      {"Host: localhost:8080@evil.example\r\n", true},
      {"Host: 127.0.0.1:99999999999999999999\r\n", true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.fields);
    // A parser holds the state of one message, so each row needs a new reader.
    RequestReader reader;
    // Each field line brings its own line end, and the last "\r\n" is the blank line that closes
    // the head. No body follows, as the decision must need only the head.
    const std::string head = "POST /flashtool HTTP/1.1\r\n" + std::string(c.fields) + "\r\n";
    boost::beast::error_code ec;
    reader.parser().put(boost::asio::buffer(head), ec);
    // Beast itself refuses some of these; what it lets through the host refuses.
    if (ec) {
      // Either layer may be the one to refuse, but an error from the parser on a row meant to pass
      // is a failure.
      EXPECT_TRUE(c.refused) << ec.message();
      continue;
    }
    // HeadRefusal is asked only once the head is complete; on half a head its answer would prove
    // nothing.
    ASSERT_TRUE(reader.parser().is_header_done());
    EXPECT_EQ(reader.HeadRefusal().has_value(), c.refused);
  }
}

// Both kinds of slash separate folders, and the result uses "/" for both, so one file gets one
// name however it was written. Empty, "." and ".." parts are refused, not resolved. The ending may
// have any case, but ".txt" alone has no name before it.
TEST(ListFileName, RelativeTxtNamesThatOnlyLeadDown) {
  const struct {
    std::string_view file;
    std::optional<std::string> name;
  } kCases[] = {
      {"hs.txt", "hs.txt"},
      {"new.TXT", "new.TXT"},
      {"sub\\new.txt", "sub/new.txt"},
      {"a/b\\c.txt", "a/b/c.txt"},
      {"../hs.txt", std::nullopt},
      {"sub/../hs.txt", std::nullopt},
      {"./hs.txt", std::nullopt},
      {"sub//hs.txt", std::nullopt},
      {"/hs.txt", std::nullopt},
      {"\\hs.txt", std::nullopt},
      {"C:hs.txt", std::nullopt},
      {"x.txt:s.txt", std::nullopt},
      {std::string_view("x.txt\0.txt", 10), std::nullopt},
      {".txt", std::nullopt},
      {"m.swf", std::nullopt},
      {"sub.txt/", std::nullopt},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.file);
    EXPECT_EQ(ListFileName(c.file), c.name);
  }
  // The limit counts the ending: 251 + 4 = 255 bytes is the longest name that passes, and 252 + 4
  // = 256 is one too many.
  EXPECT_TRUE(ListFileName(std::string(251, 'a') + ".txt"));
  EXPECT_FALSE(ListFileName(std::string(252, 'a') + ".txt"));
}

// Windows reserves device names in any case, with any extension, with blanks before the dot, and
// for folders as well as files. Names that merely resemble one, such as "console" or "lpt10", are
// ordinary. A folder part ending in a dot or blank is refused because Windows drops that ending
// and would reach another folder.
TEST(WindowsNameError, NamesWindowsCannotKeepAFileUnder) {
  const struct {
    std::string_view name;
    // 0 means that the name can be used.
    int error;
  } kCases[] = {
      {"hs.txt", 0},
      {"a#b.txt", 0},
      {"J\xfcrgen's list.txt", 0},
      {"console.txt", 0},
      {"com0.txt", 0},
      {"lpt10.txt", 0},
      {"sub/con2.txt", 0},
      {"CON.txt", kErrorInvalidName},
      {"con.backup.txt", kErrorInvalidName},
      {"Nul .txt", kErrorInvalidName},
      {"aux/hs.txt", kErrorInvalidName},
      {"sub/COM1.txt", kErrorInvalidName},
      {"lpt9.txt", kErrorInvalidName},
      {"prn.txt", kErrorInvalidName},
      {"a?b.txt", kErrorInvalidName},  // a character outside the code page
      {"a*b.txt", kErrorInvalidName},
      {"a<b.txt", kErrorInvalidName},
      {"a>b.txt", kErrorInvalidName},
      {"a|b.txt", kErrorInvalidName},
      {"a\"b.txt", kErrorInvalidName},
      {"a\tb.txt", kErrorInvalidName},
      {"sub./hs.txt", kErrorInvalidName},
      {"sub /hs.txt", kErrorInvalidName},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(WindowsNameError(c.name), c.error);
  }
}

// The leading "/" is required and dropped, and the rest keeps its letter case. The result is only
// a name: no disk is consulted here.
TEST(ServedName, UrlPathsThatOnlyLeadDown) {
  EXPECT_EQ(ServedName("/m.swf"), "m.swf");
  EXPECT_EQ(ServedName("/sub/deep.TXT"), "sub/deep.TXT");
  // "//etc/passwd" matters most: with one slash dropped, an absolute path would remain, and
  // joining that to a folder with std::filesystem replaces the folder.
  for (std::string_view path : {"", "/", "/sub/", "m.swf", "/../m.swf", "/sub/../m.swf",
                                "/sub\\m.swf", "//etc/passwd", "/C:x"}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(ServedName(path), std::nullopt);
  }
}

// A line break in a name would let a client write a log line of its own, so control bytes become
// "?". Well-formed UTF-8 stays as it is.
TEST(LogText, KeepsWholeCharactersOnOneLine) {
  const struct {
    std::string_view text;
    // Each byte that belongs to no valid character gives its own "?": the three bytes of an
    // encoded surrogate give three, the two of a cut euro sign give two.
    std::string_view logged;
  } kCases[] = {
      {"hs.txt", "hs.txt"},
      {"a b", "a b"},
      {"x\r\n127.0.0.1 POST /flashtool 200", "x??127.0.0.1 POST /flashtool 200"},
      {"tab\tdel\x7f", "tab?del?"},
      {"g\xc3\xbcltig \xe2\x82\xac \xf0\x9f\x8e\xae",
       "g\xc3\xbcltig \xe2\x82\xac \xf0\x9f\x8e\xae"},
      {"\xfc\xc3 \xc0\xaf \xed\xa0\x80 \xe2\x82",
       "?? ?? ??? ??"},  // cp1252, overlong, surrogate, cut
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(LogText(c.text), c.logged);
  }
  // Without a second argument the text is cut to 300 bytes.
  EXPECT_EQ(LogText(std::string(400, 'a')).size(), 300u);
  EXPECT_EQ(LogText("ab\xc3\xbc", 3), "ab?");  // a character cut at the limit
}

// Only the last part of the path counts, so a folder named "sub.swf" gives its files no type.
TEST(ContentType, ByExtensionInAnyCase) {
  EXPECT_EQ(ContentType("m.SWF"), "application/x-shockwave-flash");
  EXPECT_EQ(ContentType("sub.swf/readme"), "application/octet-stream");
  // std::filesystem treats a leading dot as part of the name, so ".swf" has no extension and gets
  // the fallback type.
  EXPECT_EQ(ContentType(".swf"), "application/octet-stream");
  EXPECT_EQ(ContentType("ruffle/core.wasm"), "application/wasm");
}

TEST(StartPage, ListsMoviesEscaped) {
  const std::string page = StartPage({"a.swf", "<b>&\".swf"}, false);
  EXPECT_NE(page.find("<a href=\"/?movie=a.swf\">a.swf</a>"), std::string::npos);
  // The same name is written in two ways: percent-encoded inside the link and HTML-escaped as
  // visible text. Mixing them up would break the link or let the name act as markup.
  EXPECT_NE(page.find("<a href=\"/?movie=%3Cb%3E%26%22.swf\">&lt;b&gt;&amp;&quot;.swf</a>"),
            std::string::npos);
  EXPECT_EQ(page.find("ruffle.js"), std::string::npos);
  // With Ruffle on, the script is loaded even when the list of movies is empty.
  EXPECT_NE(StartPage({}, true).find("<script src=\"/ruffle/ruffle.js\">"), std::string::npos);
}

TEST(StartPage, NamesTheGameFolderAndRunsNoInlineScript) {
  // The heading is the last part of the folder's path, whichever separator the path uses. A root
  // folder has no such part and falls back to "Games".
  for (const auto& [folder, name] :
       {std::pair{"/home/ann/Space <Race>/", "Space &lt;Race&gt;"},
        std::pair{"C:\\Games\\Tetris\\", "Tetris"}, std::pair{"/", "Games"}}) {
    SCOPED_TRACE(folder);
    const std::string page = StartPage({"a.swf"}, true, "/", folder);
    EXPECT_NE(page.find("<title>" + std::string(name) + "</title>"), std::string::npos);
    EXPECT_NE(page.find("<h1>" + std::string(name) + "</h1>"), std::string::npos);
    // Where the lists are and how to stop, with the folder's whole name.
    const size_t about = page.find("<p id=\"about\">");
    // The searches below start at this position, so the test must stop here if the paragraph is
    // missing.
    ASSERT_NE(about, std::string::npos);
    EXPECT_NE(page.find(".txt", about), std::string::npos);
    EXPECT_NE(page.find("Ctrl+C", about), std::string::npos);
    EXPECT_EQ(page.find("flashtool-host</title>"), std::string::npos);
    for (size_t at = page.find("<script"); at != std::string::npos;
         at = page.find("<script", at + 1)) {
      // Compares the 13 characters of `<script src="` at every opening tag. A tag holding inline
      // code would differ right after "<script". Closing tags are not found by the search, as they
      // begin with "</".
      EXPECT_EQ(page.compare(at, 13, "<script src=\""), 0) << page.substr(at, 40);
    }
  }
  // The full path is escaped too, loses its trailing slash, and is shown even without Ruffle.
  EXPECT_NE(StartPage({}, false, "/", "/srv/Space <Race>/").find("/srv/Space &lt;Race&gt;."),
            std::string::npos);
}

// All callbacks run on this thread and only inside run_for, so the recorded events need no lock
// and their order is fixed.
TEST(FileTurns, OneAtATimePerFileAndAWaitGivesUpAtItsDeadline) {
  boost::asio::io_context context;
  FileTurns turns(context);
  const auto now = std::chrono::steady_clock::now();
  std::vector<std::string> events;
  std::shared_ptr<FileTurns::Turn> held;
  // With `hold` the turn is kept after the callback. Without it the last shared_ptr goes away when
  // the callback ends, which passes the turn on.
  auto take = [&](const std::string& key, std::chrono::milliseconds wait, std::string who,
                  bool hold) {
    turns.Take(
        key, now + wait,
        [&events, &held, who, hold](std::shared_ptr<FileTurns::Turn> turn) {
          events.push_back(who + " runs");
          if (hold) held = std::move(turn);
        },
        [&events, who] { events.push_back(who + " gave up"); });
  };
  // A deadline that is already due does not matter when the file is free: "A" still gets its turn.
  take("a.txt", std::chrono::milliseconds(0), "A", true);
  take("a.txt", std::chrono::milliseconds(50), "B", false);
  take("a.txt", std::chrono::seconds(10), "C", false);
  take("b.txt", std::chrono::milliseconds(0), "D", false);  // another file never waits
  EXPECT_TRUE(events.empty());                              // never from within Take
  // 200 ms is past the deadline of "B" at 50 ms but far from that of "C" at 10 s, so exactly one
  // of the two gives up.
  context.run_for(std::chrono::milliseconds(200));
  EXPECT_EQ(events, (std::vector<std::string>{"A runs", "D runs", "B gave up"}));
  EXPECT_EQ(turns.Waiting(), 1u);
  held.reset();  // A's command ends: C's turn
  // An io_context that ran out of work returns at once from later runs until it is restarted.
  context.restart();
  context.run_for(std::chrono::milliseconds(100));
  EXPECT_EQ(events.back(), "C runs");
  EXPECT_EQ(turns.Waiting(), 0u);
}

// If another program holds the file, each waiter would meet the same lock in turn. One report from
// the holder therefore ends the wait for the whole queue.
TEST(FileTurns, WhenTheHolderFoundTheFileInUseThoseWaitingGiveUpToo) {
  boost::asio::io_context context;
  FileTurns turns(context);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  std::shared_ptr<FileTurns::Turn> held;
  int gave_up = 0;
  turns.Take(
      "a.txt", deadline, [&held](std::shared_ptr<FileTurns::Turn> turn) { held = std::move(turn); },
      [] {});
  for (int i = 0; i < 2; ++i) {
    turns.Take(
        "a.txt", deadline, [](std::shared_ptr<FileTurns::Turn>) { FAIL() << "got a turn"; },
        [&gave_up] { ++gave_up; });
  }
  context.run_for(std::chrono::milliseconds(20));
  // The next line dereferences the pointer, so a missing turn has to stop the test here.
  ASSERT_TRUE(held);
  // The report goes through the turn itself, so it has to come before the turn is given back.
  held->FileInUse();
  held.reset();
  context.restart();
  context.run_for(std::chrono::milliseconds(20));
  // Both waiters had 10 s left, so giving up within 20 ms can only come from the report.
  EXPECT_EQ(gave_up, 2);
  EXPECT_EQ(turns.Waiting(), 0u);
}

TEST(Slots, AFreedSlotGoesToTheFirstWaiterAloneAndNewcomersQueueBehind) {
  Slots slots(2);
  slots.Enter();
  slots.Enter();  // both slots held here
  std::mutex mutex;
  std::vector<int> order;
  int inside = 0;
  // The highest number of threads seen inside at once. It catches a slot given to two waiters even
  // if their order was right.
  int most_inside = 0;
  std::vector<std::thread> threads;
  for (int i = 0; i < 3; ++i) {
    threads.emplace_back([&, i] {
      slots.Enter();
      {
        // The lock is let go between counting in and counting out, so a thread admitted too early
        // can get in and raise the count. One lock over both steps would hide that.
        const std::lock_guard lock(mutex);
        order.push_back(i);
        most_inside = std::max(most_inside, ++inside);
      }
      {
        const std::lock_guard lock(mutex);
        --inside;
      }
      slots.Leave();
    });
    // Each waits before the next comes: the order they asked in is known.
    while (slots.Waiting() != static_cast<size_t>(i + 1)) std::this_thread::yield();
  }
  slots.Leave();  // one slot stays held here: the three go in one at a time
  for (std::thread& thread : threads) thread.join();
  // Each Leave hands the slot to the next waiter, so one freed slot carries all three through in
  // the order they queued.
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
  EXPECT_EQ(most_inside, 1);
  slots.Leave();
  // Handing over kept the count: two enter without waiting, and a third waits.
  slots.Enter();
  slots.Enter();
  // Atomic because this thread reads it while the other writes. The loop below also ends if the
  // third thread gets in wrongly, so the test then fails and does not hang.
  std::atomic<bool> third_in = false;
  std::thread third([&] {
    slots.Enter();
    third_in = true;
    slots.Leave();
  });
  while (slots.Waiting() == 0 && !third_in) std::this_thread::yield();
  EXPECT_FALSE(third_in);
  // Frees one of the two slots held here, and the waiting thread must get it, or the join below
  // would never return.
  slots.Leave();
  third.join();
  EXPECT_TRUE(third_in);
  slots.Leave();
}

}  // namespace
}  // namespace flashtool::host
