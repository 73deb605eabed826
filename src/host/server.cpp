// In order: a connection's life (head, gate, body, answer, next request), and the
// server (accepting, the cap on connections, stopping). What is answered is the
// Site's business.
#include "host/server.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/range/iterator_range.hpp>
#include <chrono>
#include <cstdio>
#include <map>
#include <optional>
#include <vector>

#include "exchange/form.h"
#include "exchange/paths.h"
#include "host/client_limits.h"
#include "host/request_gate.h"
#include "host/request_reader.h"
#include "host/site.h"
#include "platform/launch.h"

namespace flashtool::host {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using HttpRequest = http::request<http::string_body>;
using Clock = std::chrono::steady_clock;

// A file goes out in pieces of this size, each read off the network thread.
constexpr size_t kPiece = 64 * 1024;

std::string_view Header(const HttpRequest& request, http::field field) {
  const auto found = request.find(field);
  return found == request.end() ? std::string_view()
                                : std::string_view(found->value().data(), found->value().size());
}

// Every value of a field that may come more than once, joined as one list.
std::string Joined(const HttpRequest& request, std::string_view name) {
  std::string joined;
  for (const auto& field : boost::make_iterator_range(request.equal_range(name))) {
    if (!joined.empty()) joined += ", ";
    joined.append(field.value().data(), field.value().size());
  }
  return joined;
}

// Answers a connection that is not taken with `answer` and closes it.
void TurnAway(tcp::socket socket, std::string_view answer) {
  auto refused = std::make_shared<tcp::socket>(std::move(socket));
  asio::async_write(*refused, asio::buffer(answer.data(), answer.size()),
                    [refused](const boost::system::error_code&, size_t) {
                      boost::system::error_code close_ec;
                      refused->shutdown(tcp::socket::shutdown_both, close_ec);
                      refused->close(close_ec);
                    });
}

}  // namespace

class Connection;

class Server::Impl {
 public:
  explicit Impl(HostSetup setup);

  void Run();
  void Forget(Connection* connection) { connections_.erase(connection); }
  // Each line goes out whole and at once, wherever standard error leads: Windows'
  // runtime buffers it when it is a file.
  void Log(const std::string& line) {
    std::fputs(line.c_str(), stderr);
    std::fflush(stderr);
  }
  std::vector<std::shared_ptr<Connection>> Connections();

  HostSetup setup_;
  asio::io_context context_{1};
  // A stop request stops the host, even one that comes before it runs. Made before
  // the site's threads, so they start with the stop signals held back.
  StopRequests stop_requests_{[this] {
    asio::post(context_, [this] {
      if (!stopping_) Stop();
    });
  }};
  Site site_;
  tcp::acceptor acceptor_{context_};
  asio::steady_timer retry_{context_};
  asio::steady_timer stop_poll_{context_};
  Clock::time_point stop_by_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  // Every open connection, owned here: one is gone once it is closed.
  std::map<Connection*, std::shared_ptr<Connection>> connections_;
  HostNames host_names_{setup_.address, setup_.allowed_hosts};
  TrustedProxies proxies_{setup_.trusted_proxies};
  ClientLimits limits_{setup_.client_entries, setup_.client_connections};
  bool stopping_ = false;

 private:
  void Accept();
  void Admit(tcp::socket socket);
  // Answers 429 to a client with too many connections and closes.
  void TooMany(tcp::socket socket, const std::string& client);
  void Stop();
  void PollStop();
};

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(Server::Impl& server, tcp::socket socket)
      : server_(server), stream_(std::move(socket)) {
    beast::error_code ec;
    const tcp::endpoint peer = stream_.socket().remote_endpoint(ec);
    peer_ = ec ? "?" : peer.address().to_string();
    const tcp::endpoint local = stream_.socket().local_endpoint(ec);
    local_ = ec ? "" : local.address().to_string();
  }

  void Start() { ReadHead(); }

  /// This connection is one of `client`'s, counted by the limits until it closes.
  void CountedFor(std::string client) { connection_of_ = std::move(client); }

  /// Since when this connection has been reading a request (idle or partway through
  /// one) or closing; nothing while a request of it is answered. Only such a
  /// connection makes room for a newcomer.
  std::optional<Clock::time_point> ReadingSince() const {
    if (closed_ || !reading_) return std::nullopt;
    return waiting_since_;
  }

  /// The host is stopping: a connection between requests, or sending a file, closes
  /// now; one with a command in hand closes once it is answered.
  void Stop() {
    keep_alive_ = false;
    // A file being sent is cut short: only a command's answer is worth the wait.
    if (waiting_ || file_) Close();
  }

  void Close() {
    if (closed_) return;
    closed_ = true;
    Uncount();
    if (connection_of_) server_.limits_.Close(*connection_of_);
    beast::error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ec);
    stream_.close();
    server_.Forget(this);
  }

 private:
  // Runs a step of the connection; whatever it throws ends this connection alone.
  template <typename Step>
  void Guarded(Step step) {
    if (closed_) return;
    try {
      step();
    } catch (const std::exception& error) {
      server_.Log("flashtool-host: " + peer_ + ": connection dropped: " + error.what() + "\n");
      Close();
    }
  }

  void ReadHead() {
    quiet_ = false;
    Uncount();
    waiting_ = true;
    reading_ = true;
    waiting_since_ = Clock::now();
    head_only_ = false;
    file_.reset();
    log_.clear();
    reader_.emplace();
    // The head has a deadline of its own; the body gets what is left of the request's.
    stream_.expires_after(std::chrono::seconds(kHeadSeconds));
    http::async_read_header(stream_, buffer_, reader_->parser(),
                            [self = shared_from_this()](beast::error_code ec, size_t) {
                              self->Guarded([&] { self->OnHead(ec); });
                            });
  }

  // Whether `ec` ends reading a request: then it is answered or the connection closed.
  bool ReadFailed(beast::error_code ec) {
    if (!ec) return false;
    if (const auto refusal = ReadRefusal(ec)) {
      Refuse(refusal->first, refusal->second);
    } else {
      Close();
    }
    return true;
  }

  void OnHead(beast::error_code ec) {
    waiting_ = false;
    if (ReadFailed(ec)) return;
    arrived_ = Clock::now();
    const HttpRequest& request = reader_->parser().get();
    keep_alive_ = request.keep_alive() && !server_.stopping_;
    head_only_ = request.method() == http::verb::head;
    const std::string target(request.target());
    const std::string forwarded = Joined(request, "Forwarded");
    const std::string forwarded_for = Joined(request, "X-Forwarded-For");
    const std::string forwarded_host = Joined(request, "X-Forwarded-Host");
    const std::string forwarded_proto = Joined(request, "X-Forwarded-Proto");
    client_ = ClientOf(server_.proxies_, peer_, Header(request, http::field::host),
                       {.forwarded = forwarded,
                        .x_forwarded_for = forwarded_for,
                        .x_forwarded_host = forwarded_host,
                        .x_forwarded_proto = forwarded_proto});
    const std::string path =
        PercentDecode(std::string_view(target).substr(0, target.find('?')), false);
    log_ = client_.address + " " + std::string(request.method_string()) + " " + LogText(path);
    if (const auto refusal = reader_->HeadRefusal()) return Refuse(400, *refusal);
    if (const auto refusal = RefuseCaller({.method = request.method_string(),
                                           .host = client_.host,
                                           .origin = Header(request, http::field::origin),
                                           .referer = Header(request, http::field::referer),
                                           .local_address = local_,
                                           .scheme = client_.scheme},
                                          server_.host_names_)) {
      return Refuse(403, *refusal);
    }
    // The limits hold back clients on the Internet, not this machine's own user.
    if (client_.proxied || !IsLoopbackName(peer_)) {
      const auto now = Clock::now();
      // Through a proxy, which keeps its own connections, a request in progress
      // stands for a connection of its client.
      if (client_.proxied) {
        if (!server_.limits_.Open(client_.address, now)) {
          return OverLimit(1, std::to_string(server_.limits_.Connections()) + " connections");
        }
        request_of_ = client_.address;
      }
      if (request.method() == http::verb::post &&
          (path == "/flashtool" || path == "/flashtool/exec")) {
        if (const auto wait = server_.limits_.TakeEntry(client_.address, now)) {
          return OverLimit(
              *wait, std::to_string(server_.limits_.EntriesPerSecond()) + " commands a second");
        }
      }
    }
    if (reader_->parser().content_length() && *reader_->parser().content_length() > kMaxBody) {
      return Refuse(400, "body too large");
    }
    if (reader_->parser().is_done()) return Dispatch();
    stream_.expires_at(waiting_since_ + std::chrono::seconds(kRequestSeconds));
    if (EqualsNoCase(Header(request, http::field::expect), "100-continue")) {
      // Only now, with the head accepted, may the client send the body.
      static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      asio::async_write(stream_, asio::buffer(kContinue.data(), kContinue.size()),
                        [self = shared_from_this()](beast::error_code write_ec, size_t) {
                          self->Guarded([&] {
                            if (write_ec) return self->Close();
                            self->ReadBody();
                          });
                        });
      return;
    }
    ReadBody();
  }

  void ReadBody() {
    http::async_read(stream_, buffer_, reader_->parser(),
                     [self = shared_from_this()](beast::error_code ec, size_t) {
                       self->Guarded([&] {
                         if (!self->ReadFailed(ec)) self->Dispatch();
                       });
                     });
  }

  void Dispatch() {
    reading_ = false;
    Call call = reader_->TakeCall(arrived_);
    std::weak_ptr<Connection> weak = shared_from_this();
    server_.site_.Handle(std::move(call), [weak](Answer answer) {
      if (auto self = weak.lock()) self->Guarded([&] { self->Send(std::move(answer)); });
    });
  }

  // Answers 429 and closes, running nothing. The log says so once a minute for a
  // client, not for each request: a client over its limit cannot fill it.
  void OverLimit(int retry_seconds, const std::string& limit) {
    if (server_.limits_.FirstRefusalInAMinute(client_.address, Clock::now())) {
      server_.Log("flashtool-host: " + client_.address + " is over its limit of " + limit +
                  ": answered 429 (said once a minute)\n");
    }
    quiet_ = true;
    reading_ = false;
    keep_alive_ = false;
    Answer answer = LineAnswer(429, "too many requests: try again later");
    answer.fields.emplace_back("Retry-After", std::to_string(retry_seconds));
    Send(std::move(answer));
  }

  // A proxied request's place among its client's connections is given back.
  void Uncount() {
    if (request_of_) server_.limits_.Close(*request_of_);
    request_of_.reset();
  }

  // Answers and closes, without reading what is left of the request.
  void Refuse(int status, std::string reason) {
    reading_ = false;
    keep_alive_ = false;
    if (log_.empty()) log_ = peer_ + " ? ?";
    Send(LineAnswer(status, std::move(reason)));
  }

  void Send(Answer answer) {
    if (server_.stopping_) keep_alive_ = false;
    status_ = answer.status;
    log_.append(" ").append(std::to_string(answer.status)).append(answer.log);
    response_.emplace();
    response_->result(static_cast<unsigned>(answer.status));
    response_->version(11);
    response_->set(http::field::content_type, answer.content_type);
    response_->set(http::field::cache_control, answer.cache_control);
    // Every answer is what its type says, and a browser may take it for nothing else.
    response_->set("X-Content-Type-Options", "nosniff");
    for (const auto& [name, value] : answer.fields) response_->set(name, value);
    response_->keep_alive(keep_alive_);
    if (answer.status != 304) {
      response_->content_length(answer.file ? answer.file->Size() : answer.body.size());
    }
    if (answer.file) {
      file_ = std::move(answer.file);
      left_ = file_->Size();
    } else {
      response_->body() = std::move(answer.body);
    }
    serializer_.emplace(*response_);
    stream_.expires_after(std::chrono::seconds(kWriteSeconds));
    if (!file_ && !head_only_ && status_ != 304) {
      // A body in memory goes out with its head in one write: one send, one wake-up.
      return http::async_write(stream_, *serializer_,
                               [self = shared_from_this()](beast::error_code ec, size_t) {
                                 self->Guarded([&] {
                                   if (ec) return self->Close();
                                   self->Answered();
                                 });
                               });
    }
    http::async_write_header(stream_, *serializer_,
                             [self = shared_from_this()](beast::error_code ec, size_t) {
                               self->Guarded([&] { self->OnHeadSent(ec); });
                             });
  }

  void OnHeadSent(beast::error_code ec) {
    if (ec) return Close();
    if (head_only_ || status_ == 304) return Answered();
    if (file_) return NextPiece();
    stream_.expires_after(std::chrono::seconds(kWriteSeconds));
    http::async_write(stream_, *serializer_,
                      [self = shared_from_this()](beast::error_code write_ec, size_t) {
                        self->Guarded([&] {
                          if (write_ec) return self->Close();
                          self->Answered();
                        });
                      });
  }

  // A file is read a piece at a time off the network thread, so that a file
  // whose reads take long holds up no other client.
  void NextPiece() {
    if (left_ == 0) return Answered();
    std::weak_ptr<Connection> weak = shared_from_this();
    server_.site_.ReadPiece(file_, piece_,
                            static_cast<size_t>(std::min<std::uint64_t>(left_, kPiece)),
                            [weak](size_t got) {
                              if (auto self = weak.lock()) {
                                self->Guarded([&] { self->SendPiece(got); });
                              }
                            });
  }

  void SendPiece(size_t got) {
    // A file that shrank or failed after the head went out cannot be answered any
    // more: the connection is closed short of the announced length.
    if (got == 0) return Close();
    left_ -= std::min<std::uint64_t>(left_, got);
    stream_.expires_after(std::chrono::seconds(kWriteSeconds));
    asio::async_write(stream_, asio::buffer(piece_->data(), got),
                      [self = shared_from_this()](beast::error_code ec, size_t) {
                        self->Guarded([&] {
                          if (ec) return self->Close();
                          self->NextPiece();
                        });
                      });
  }

  void Answered() {
    if (!quiet_) server_.Log(log_ + "\n");
    Uncount();
    serializer_.reset();
    response_.reset();
    file_.reset();
    if (keep_alive_ && !server_.stopping_) return ReadHead();
    Linger();
  }

  // Closes the sending side and reads what the client still sends for a moment, so
  // that the answer is not lost to a reset caused by unread data.
  void Linger() {
    waiting_ = false;
    reading_ = true;
    waiting_since_ = Clock::now();
    beast::error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
    if (ec) return Close();
    stream_.expires_after(std::chrono::seconds(1));
    Drain(0);
  }

  void Drain(size_t drained) {
    if (drained > 4 * kMaxBody) return Close();
    stream_.async_read_some(asio::buffer(discard_),
                            [self = shared_from_this(), drained](beast::error_code ec, size_t n) {
                              self->Guarded([&] {
                                if (ec) return self->Close();
                                self->Drain(drained + n);
                              });
                            });
  }

  Server::Impl& server_;
  beast::tcp_stream stream_;
  // Holds at most a head's worth of what has come and is not yet parsed: a chunk
  // line or trailer longer than a head is refused, never buffered.
  beast::flat_buffer buffer_{kMaxHeader};
  std::optional<RequestReader> reader_;
  std::optional<http::response<http::string_body>> response_;
  std::optional<http::response_serializer<http::string_body>> serializer_;
  std::shared_ptr<ReadableFile> file_;
  std::uint64_t left_ = 0;
  // The piece of a file being sent; a reader fills it while no write uses it.
  std::shared_ptr<std::string> piece_ = std::make_shared<std::string>();
  std::array<char, 4096> discard_;
  std::string peer_;
  // Who sent the request being read or answered, as the forwarding fields of a
  // trusted proxy say, or the peer.
  Client client_;
  // The client whose connection this is, for the limits; and the one whose request
  // in progress through a proxy counts as one.
  std::optional<std::string> connection_of_;
  std::optional<std::string> request_of_;
  // The request's line is left out of the log (OverLimit said it).
  bool quiet_ = false;
  // The address of this host the client reached.
  std::string local_;
  // The log line: who asked what, the status, and for a command what it did.
  std::string log_;
  Clock::time_point arrived_;
  Clock::time_point waiting_since_;
  int status_ = 0;
  // Waiting for a request's head.
  bool waiting_ = false;
  // Reading a request, head or body, or closing: nothing of it is being answered.
  bool reading_ = false;
  bool closed_ = false;
  bool keep_alive_ = false;
  bool head_only_ = false;
};

Server::Impl::Impl(HostSetup setup)
    : setup_(std::move(setup)),
      site_(context_, {.folder = setup_.folder,
                       .work_dir = setup_.work_dir,
                       .ruffle = setup_.ruffle,
                       .date_text = setup_.date_text,
                       .exec = setup_.exec}) {
  const tcp::endpoint endpoint(asio::ip::make_address(setup_.address), setup_.port);
  acceptor_.open(endpoint.protocol());
#ifndef _WIN32
  // Lets a restarted host listen at once; on POSIX it never lets two listen on one
  // port (on Windows the same option would).
  acceptor_.set_option(tcp::acceptor::reuse_address(true));
#endif
  acceptor_.bind(endpoint);
  acceptor_.listen(asio::socket_base::max_listen_connections);
}

void Server::Impl::Run() {
  work_.emplace(context_.get_executor());
  Accept();
  for (;;) {
    // Every step of a connection catches what it throws; this is the last net
    // for what Beast's own steps might throw, so that no request ends the host.
    try {
      context_.run();
      break;
    } catch (const std::exception& error) {
      Log(std::string("flashtool-host: request dropped: ") + error.what() + "\n");
    }
  }
  // No answer is handed back any more; commands running end within their lock
  // wait; files still being read are left to their threads.
  site_.Close();
  // What is left on the network ends here, cancelled, so that nothing outlives the
  // objects it refers to.
  for (const auto& connection : Connections()) connection->Close();
  boost::system::error_code ec;
  acceptor_.close(ec);
  retry_.cancel();
  stop_poll_.cancel();
  context_.restart();
  while (context_.poll() > 0) {
  }
}

std::vector<std::shared_ptr<Connection>> Server::Impl::Connections() {
  std::vector<std::shared_ptr<Connection>> open;
  for (const auto& [raw, connection] : connections_) open.push_back(connection);
  return open;
}

void Server::Impl::Accept() {
  acceptor_.async_accept([this](const boost::system::error_code& ec, tcp::socket socket) {
    if (ec == asio::error::operation_aborted || stopping_) return;
    if (ec) {
      // Out of descriptors, most likely: try again shortly rather than spin.
      retry_.expires_after(std::chrono::milliseconds(50));
      retry_.async_wait([this](const boost::system::error_code& wait_ec) {
        if (!wait_ec) Accept();
      });
      return;
    }
    try {
      Admit(std::move(socket));
    } catch (const std::exception& error) {
      Log(std::string("flashtool-host: connection refused: ") + error.what() + "\n");
    }
    Accept();
  });
}

void Server::Impl::Admit(tcp::socket socket) {
  beast::error_code peer_ec;
  const tcp::endpoint peer = socket.remote_endpoint(peer_ec);
  const std::string client = peer_ec ? std::string("?") : peer.address().to_string();
  // A proxy's connections are many clients' and counted by request; this machine's
  // own user is never held back.
  const bool counted = !peer_ec && !proxies_.Trusts(client) && !IsLoopbackName(client);
  if (counted && !limits_.Open(client, Clock::now())) return TooMany(std::move(socket), client);
  if (connections_.size() >= setup_.max_connections) {
    // The connection that has been sending its request for longest makes room,
    // however much of it has come.
    std::shared_ptr<Connection> oldest;
    Clock::time_point oldest_since;
    for (const auto& [raw, connection] : connections_) {
      const auto since = connection->ReadingSince();
      if (since && (!oldest || *since < oldest_since)) {
        oldest = connection;
        oldest_since = *since;
      }
    }
    if (!oldest) {
      static constexpr std::string_view kBusy =
          "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain\r\n"
          "Content-Length: 29\r\nRetry-After: 1\r\nConnection: close\r\n\r\n"
          "too many connections: retry\n";
      TurnAway(std::move(socket), kBusy);
      if (counted) limits_.Close(client);
      return;
    }
    oldest->Close();
  }
  boost::system::error_code option_ec;
  // An answer goes out in more than one write (head, then body); without
  // TCP_NODELAY the body waits for the client's delayed acknowledgement.
  socket.set_option(tcp::no_delay(true), option_ec);
  auto connection = std::make_shared<Connection>(*this, std::move(socket));
  if (counted) connection->CountedFor(client);
  connections_[connection.get()] = connection;
  connection->Start();
}

void Server::Impl::TooMany(tcp::socket socket, const std::string& client) {
  if (limits_.FirstRefusalInAMinute(client, Clock::now())) {
    Log("flashtool-host: " + client + " is over its limit of " +
        std::to_string(limits_.Connections()) +
        " connections: answered 429 (said once a minute)\n");
  }
  static constexpr std::string_view kTooMany =
      "HTTP/1.1 429 Too Many Requests\r\nContent-Type: text/plain\r\n"
      "Content-Length: 35\r\nRetry-After: 1\r\nConnection: close\r\n\r\n"
      "too many requests: try again later\n";
  TurnAway(std::move(socket), kTooMany);
}

void Server::Impl::Stop() {
  stopping_ = true;
  boost::system::error_code ec;
  acceptor_.close(ec);
  retry_.cancel();
  for (const auto& connection : Connections()) connection->Stop();
  stop_by_ = Clock::now() + std::chrono::seconds(kStopSeconds);
  PollStop();
}

// Waits until every connection is done, or the stop's deadline has passed.
void Server::Impl::PollStop() {
  if (connections_.empty() || Clock::now() >= stop_by_) {
    work_.reset();
    context_.stop();
    return;
  }
  stop_poll_.expires_after(std::chrono::milliseconds(20));
  stop_poll_.async_wait([this](const boost::system::error_code& ec) {
    if (!ec) PollStop();
  });
}

size_t ConnectionCap(std::uint64_t descriptors) {
  if (descriptors == 0) return kMaxConnections;
  // A connection may hold a file it is sending besides its socket; the rest is for
  // the listening socket, lists being saved, the log and the threads' files.
  constexpr std::uint64_t kReserved = 64;
  return static_cast<size_t>(
      std::max<std::uint64_t>(16, descriptors > kReserved ? (descriptors - kReserved) / 2 : 0));
}

Server::Server(HostSetup setup) : impl_(std::make_unique<Impl>(std::move(setup))) {}
Server::~Server() = default;
std::uint16_t Server::Port() const { return impl_->acceptor_.local_endpoint().port(); }
void Server::Run() { impl_->Run(); }

}  // namespace flashtool::host
