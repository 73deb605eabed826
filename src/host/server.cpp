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
#include <chrono>
#include <cstdio>
#include <map>
#include <optional>
#include <vector>

#include "exchange/form.h"
#include "exchange/paths.h"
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
  bool stopping_ = false;

 private:
  void Accept();
  void Admit(tcp::socket socket);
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
    log_ = peer_ + " " + std::string(request.method_string()) + " " +
           LogText(PercentDecode(std::string_view(target).substr(0, target.find('?')), false));
    if (const auto refusal = reader_->HeadRefusal()) return Refuse(400, *refusal);
    if (const auto refusal = RefuseCaller({.method = request.method_string(),
                                           .host = Header(request, http::field::host),
                                           .origin = Header(request, http::field::origin),
                                           .referer = Header(request, http::field::referer),
                                           .local_address = local_},
                                          server_.host_names_)) {
      return Refuse(403, *refusal);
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
    server_.Log(log_ + "\n");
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
  if (connections_.size() >= kMaxConnections) {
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
      auto refused = std::make_shared<tcp::socket>(std::move(socket));
      asio::async_write(*refused, asio::buffer(kBusy.data(), kBusy.size()),
                        [refused](const boost::system::error_code&, size_t) {
                          boost::system::error_code close_ec;
                          refused->shutdown(tcp::socket::shutdown_both, close_ec);
                          refused->close(close_ec);
                        });
      return;
    }
    oldest->Close();
  }
  boost::system::error_code option_ec;
  // An answer goes out in more than one write (head, then body); without
  // TCP_NODELAY the body waits for the client's delayed acknowledgement.
  socket.set_option(tcp::no_delay(true), option_ec);
  auto connection = std::make_shared<Connection>(*this, std::move(socket));
  connections_[connection.get()] = connection;
  connection->Start();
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

Server::Server(HostSetup setup) : impl_(std::make_unique<Impl>(std::move(setup))) {}
Server::~Server() = default;
std::uint16_t Server::Port() const { return impl_->acceptor_.local_endpoint().port(); }
void Server::Run() { impl_->Run(); }

}  // namespace flashtool::host
