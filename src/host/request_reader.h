// How a connection reads one request with Beast: the parser with the host's limits
// on the head, the body, a chunked body's extensions and its trailer, and what
// each way a read fails is answered with.
#pragma once

#include <boost/beast/core/error.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "exchange/answer.h"
#include "host/request_gate.h"
#include "host/server.h"

namespace flashtool::host {

class RequestReader {
 public:
  using Parser = boost::beast::http::request_parser<boost::beast::http::string_body>;

  RequestReader() {
    parser_.header_limit(static_cast<std::uint32_t>(kMaxHeader));
    parser_.body_limit(kMaxBody);
    parser_.on_chunk_header(on_chunk_header_);
  }
  RequestReader(const RequestReader&) = delete;
  RequestReader& operator=(const RequestReader&) = delete;

  Parser& parser() { return parser_; }

  /// Why a request whose head has been read may go no further (answered 400 before
  /// any of its body is read), or nothing. Its framing must be one reading only: a
  /// Transfer-Encoding is one field of exactly "chunked" with no Content-Length
  /// beside it, and there is at most one Content-Length; anything else could be
  /// read as two requests by a proxy and the host. It names one host: exactly one
  /// Host field, a name with at most a port (see HostFieldName).
  std::optional<std::string> HeadRefusal() const {
    namespace http = boost::beast::http;
    const auto& head = parser_.get();
    const size_t codings = head.count(http::field::transfer_encoding);
    const size_t lengths = head.count(http::field::content_length);
    if (codings > 1 || lengths > 1 ||
        (codings == 1 && (lengths > 0 || !boost::beast::iequals(
                                             Field(http::field::transfer_encoding), "chunked")))) {
      return "bad framing: Transfer-Encoding is only chunked, alone";
    }
    if (head.count(http::field::host) != 1 || !HostFieldName(Field(http::field::host))) {
      return "bad Host field";
    }
    return std::nullopt;
  }

  /// The request read whole, as the site takes it.
  Call TakeCall(std::chrono::steady_clock::time_point arrived) {
    auto& request = parser_.get();
    const auto found = request.find(boost::beast::http::field::if_none_match);
    return {.method = std::string(request.method_string()),
            .target = std::string(request.target()),
            .body = std::move(request.body()),
            .if_none_match = found == request.end() ? std::string() : std::string(found->value()),
            .arrived = arrived};
  }

 private:
  std::string_view Field(boost::beast::http::field field) const {
    const auto found = parser_.get().find(field);
    if (found == parser_.get().end()) return {};
    return {found->value().data(), found->value().size()};
  }

  size_t extensions_ = 0;
  // Extensions count against the head's limit. (The parser keeps a reference.)
  std::function<void(std::uint64_t, std::string_view, boost::beast::error_code&)> on_chunk_header_ =
      [this](std::uint64_t, std::string_view extensions, boost::beast::error_code& ec) {
        extensions_ += extensions.size();
        if (extensions_ > kMaxHeader) ec = boost::beast::http::error::header_limit;
      };
  Parser parser_;
};

/// What a request whose read failed with `ec` is answered (status and reason);
/// nothing when the connection just closes (the client left or took too long).
/// A chunk line or trailer longer than a head overflows the buffer, which holds no
/// more than a head: refused like a head too large.
inline std::optional<std::pair<int, std::string>> ReadRefusal(boost::beast::error_code ec) {
  namespace http = boost::beast::http;
  if (ec == http::error::header_limit || ec == http::error::buffer_overflow) {
    return std::pair{431, std::string("header too large")};
  }
  if (ec == http::error::body_limit) return std::pair{400, std::string("body too large")};
  if (ec == http::error::end_of_stream || ec == boost::beast::error::timeout ||
      ec == boost::asio::error::operation_aborted || ec == boost::asio::error::connection_reset ||
      ec == boost::asio::error::eof) {
    return std::nullopt;
  }
  return std::pair{400, std::string("bad request")};
}

}  // namespace flashtool::host
