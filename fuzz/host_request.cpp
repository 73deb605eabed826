// Fuzz target: raw request bytes, as a client sends them on one connection, through
// the host's request reader and the site on an in-memory folder. Nothing may
// crash or throw; every read is answered or refused with a status the host sends;
// a head framed more than one way or naming no one host never reaches the site;
// and no command ever writes anything but a list by its real name.
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <cstring>
#include <optional>

#include "exchange/paths.h"
#include "fuzz_check.h"
#include "host/request_reader.h"
#include "host/site.h"
#include "testing/memory_folder.h"

namespace {

using namespace flashtool;
using namespace flashtool::host;

struct Host {
  boost::asio::io_context network;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work{
      network.get_executor()};
  MemoryFolder folder;
  MemoryFolder ruffle;
  Site site{network, SiteSetup{.folder = &folder,
                               .work_dir = "/site/",
                               .ruffle = &ruffle,
                               .date_text = [] { return std::string("1.2.2026"); },
                               .exec = {}}};

  void Reset() {
    folder.files.files = {{"index.html", "<p>"}, {"m.swf", "FWS"}, {"hs.txt", "&n1=a"}};
    folder.files.directories = {"sub"};
    folder.links = {{"page.txt", "index.html"}, {"in.txt", "hs.txt"}};
    ruffle.files.files = {{"ruffle.js", "// ruffle"}};
  }

  Answer Ask(Call call) {
    std::optional<Answer> got;
    site.Handle(std::move(call), [&got](Answer answer) { got = std::move(answer); });
    while (!got) network.run_one();
    return std::move(*got);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Host* host = new Host;  // its threads outlive every input
  host->Reset();
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  boost::beast::flat_buffer buffer{kMaxHeader};
  // Requests one after another on one connection, as long as each is read whole.
  for (int requests = 0; requests < 8; ++requests) {
    RequestReader reader;
    reader.parser().eager(true);
    boost::beast::error_code ec;
    bool starved = false;  // the parser asked for more than the buffer holds
    for (;;) {
      const size_t room = buffer.max_size() - buffer.size();
      const size_t n = std::min(room, rest.size());
      if (n > 0) {
        auto space = buffer.prepare(n);
        std::memcpy(space.data(), rest.data(), n);
        buffer.commit(n);
        rest.remove_prefix(n);
      }
      size_t used = 0;
      // As Beast's read, the parser is given the same bytes again only with more
      // after them: it may take a second look at bytes it asked more for as a
      // promise that they grew.
      if (!starved || n > 0) {
        ec = {};
        used = reader.parser().put(buffer.data(), ec);
        buffer.consume(used);
        starved = ec == boost::beast::http::error::need_more;
        if (ec && !starved) break;
        if (reader.parser().is_done()) break;
      }
      if (n == 0 && (ec || used == 0)) {
        // Nothing more can come: the client closed, or the buffer is full.
        if (rest.empty()) {
          // As Beast's read: the end before any byte of a request is no request.
          if (reader.parser().got_some()) {
            reader.parser().put_eof(ec);
          } else {
            ec = boost::beast::http::error::end_of_stream;
          }
        } else {
          ec = boost::beast::http::error::buffer_overflow;
        }
        break;
      }
    }
    // The host refuses a head with ambiguous framing or Host as soon as it is read,
    // before any of the body: nothing of it runs, and the connection closes.
    if (reader.parser().is_header_done() && reader.HeadRefusal()) break;
    if (ec) {
      if (const auto refusal = ReadRefusal(ec)) {
        FUZZ_CHECK(refusal->first == 400 || refusal->first == 431);
      }
      break;
    }
    FUZZ_CHECK(reader.parser().is_done());
    // What reaches the site was framed one way only: one Host, and a chunked body
    // only when chunked is the whole of the one Transfer-Encoding.
    const auto& head = reader.parser().get();
    FUZZ_CHECK(head.count(boost::beast::http::field::host) == 1);
    if (reader.parser().chunked()) {
      FUZZ_CHECK(head.count(boost::beast::http::field::transfer_encoding) == 1);
      FUZZ_CHECK(head.count(boost::beast::http::field::content_length) == 0);
    }
    const Answer answer = host->Ask(reader.TakeCall(std::chrono::steady_clock::now()));
    FUZZ_CHECK(answer.status >= 200 && answer.status < 600);
    for (const auto& [path, content] : host->folder.files.files) {
      FUZZ_CHECK(path == "index.html" || path == "m.swf" ||
                 (path.size() > 4 && EqualsNoCase(path.substr(path.size() - 4), ".txt")));
    }
    FUZZ_CHECK(host->folder.files.files.at("index.html") == "<p>");
    if (rest.empty() && buffer.size() == 0) break;
  }
  return 0;
}
