// In order: the routes (transport-free), a connection's life (head, gate, body,
// answer, next request), and the server (accepting, stopping).
#include "host/server.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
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
#include <variant>
#include <vector>

#include "base/errors.h"
#include "host/admission.h"
#include "host/answer_body.h"
#include "host/command_form.h"
#include "host/form.h"
#include "host/paths.h"
#include "host/request_gate.h"
#include "host/start_page.h"
#include "platform/encoding.h"
#include "platform/launch.h"

namespace flashtool::host {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using HttpRequest = http::request<http::string_body>;
using Clock = std::chrono::steady_clock;

// Commands and file opens run here; each command waits at most about kLockWaitMs
// for its file's lock, and waits for turns take no worker at all.
constexpr size_t kWorkers = 32;

// "%XX" decoded ("+" stays: it is a blank only in forms); the query is cut off.
std::string UrlPath(std::string_view target) {
  return PercentDecode(target.substr(0, target.find('?')), false);
}

// Log lines show what was asked of which file, never the names or values sent.
std::string Printable(std::string_view text) {
  std::string out;
  for (char c : text.substr(0, 300)) out.push_back(c > ' ' && c < 127 ? c : '?');
  return out;
}

std::string_view Header(const HttpRequest& request, http::field field) {
  const auto found = request.find(field);
  return found == request.end() ? std::string_view()
                                : std::string_view(found->value().data(), found->value().size());
}

}  // namespace

class Connection;

/// Answers a request from any thread; the answer is sent on the network thread.
class Reply {
 public:
  explicit Reply(std::shared_ptr<Connection> connection) : connection_(std::move(connection)) {}
  void operator()(Answer answer) const;

 private:
  std::shared_ptr<Connection> connection_;
};

/// What the host does at one address: the request, already through the gate and
/// read whole, and the one way to answer it.
using Handler = std::function<void(const HttpRequest& request, Reply reply)>;

struct Route {
  http::verb method;
  std::string_view path;
  Handler handle;
  /// Said to a GET or HEAD of `path`.
  std::string_view wrong_method = "wrong method";
};

class Server::Impl {
 public:
  explicit Impl(HostSetup setup);

  void Run();
  void Dispatch(const HttpRequest& request, Reply reply);
  void Forget(Connection* connection);
  void Log(const std::string& line) { std::fputs(line.c_str(), stderr); }
  std::vector<std::shared_ptr<Connection>> Connections();

  HostSetup setup_;
  // Set once the network has stopped: what is left is closed, not answered.
  bool closed_ = false;
  asio::io_context context_{1};
  // A stop request stops the host, even one that comes before it runs. Made before
  // the workers, so they start with the stop signals held back.
  StopRequests stop_requests_{[this] {
    asio::post(context_, [this] {
      if (!stopping_) Stop();
    });
  }};
  asio::thread_pool workers_{kWorkers};
  tcp::acceptor acceptor_{context_};
  asio::steady_timer retry_{context_};
  asio::steady_timer stop_poll_{context_};
  Clock::time_point stop_by_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  FileTurns turns_{context_};
  Slots slots_{kCommandsAtOnce};
  ExecBridge bridge_{setup_.exec};
  SlottedFiles files_;
  std::vector<Route> routes_;
  std::map<Connection*, std::weak_ptr<Connection>> connections_;
  HostNames host_names_{setup_.address, setup_.allowed_hosts};
  bool stopping_ = false;

 private:
  void Accept();
  void Stop();
  void PollStop();
  /// `done` gets the command's answer, on a worker or the network thread.
  void RunCommandForm(std::string_view body, std::function<void(Answer)> done);
  void RunExec(const HttpRequest& request, Reply reply);
  /// A handler that runs `answer` on a worker and sends what it returns.
  Handler OnWorkers(std::function<Answer(const HttpRequest&)> answer);
  Answer FileAnswer(const std::string& url_path);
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
  ~Connection() { server_.Forget(this); }

  void Start() { ReadHead(); }
  Server::Impl& server() { return server_; }

  /// The host is stopping: a connection between requests, or sending a file, closes
  /// now; one with a command in hand closes once it is answered.
  void Stop() {
    keep_alive_ = false;
    // A file being sent is cut short: only a command's answer is worth the wait.
    if (!busy_ || (response_ && response_->body().file)) Close();
  }

  void Close() {
    busy_ = true;  // nothing more happens on this connection
    beast::error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ec);
    stream_.close();
  }

  void Send(Answer answer) {
    if (server_.closed_) return Close();
    if (server_.stopping_) keep_alive_ = false;
    status_ = answer.status;
    response_.emplace();
    response_->result(static_cast<unsigned>(answer.status));
    response_->version(11);
    response_->set(http::field::content_type, answer.content_type);
    response_->set(http::field::cache_control, "no-cache");
    response_->keep_alive(keep_alive_);
    response_->content_length(AnswerBody::size(answer));
    response_->body() = std::move(answer);
    serializer_.emplace(*response_);
    serializer_->split(head_only_);
    WriteSome();
  }

 private:
  void ReadHead() {
    busy_ = false;
    head_only_ = false;
    log_.clear();
    log_fields_.clear();
    parser_.emplace();
    parser_->header_limit(static_cast<std::uint32_t>(kMaxHeader));
    parser_->body_limit(kMaxBody);
    // One deadline for the whole request, head and body.
    stream_.expires_after(std::chrono::seconds(kRequestSeconds));
    http::async_read_header(
        stream_, buffer_, *parser_,
        [self = shared_from_this()](beast::error_code ec, size_t) { self->OnHead(ec); });
  }

  void OnHead(beast::error_code ec) {
    busy_ = true;
    if (ec == http::error::header_limit) return Refuse(431, "header too large");
    if (ec == http::error::body_limit) return Refuse(400, "body too large");
    if (ec == http::error::end_of_stream || ec == beast::error::timeout ||
        ec == asio::error::operation_aborted || ec == asio::error::connection_reset) {
      return Close();
    }
    if (ec) return Refuse(400, "bad request");
    const HttpRequest& request = parser_->get();
    keep_alive_ = request.keep_alive() && !server_.stopping_;
    head_only_ = request.method() == http::verb::head;
    log_ = peer_ + " " + std::string(request.method_string()) + " " +
           Printable(UrlPath(request.target()));
    if (const auto refusal = RefuseCaller({.method = request.method_string(),
                                           .host = Header(request, http::field::host),
                                           .origin = Header(request, http::field::origin),
                                           .referer = Header(request, http::field::referer),
                                           .local_address = local_},
                                          server_.host_names_)) {
      return Refuse(403, *refusal);
    }
    if (parser_->content_length() && *parser_->content_length() > kMaxBody) {
      return Refuse(400, "body too large");
    }
    if (parser_->is_done()) return Dispatch();
    if (EqualsNoCase(Header(request, http::field::expect), "100-continue")) {
      // Only now, with the head accepted, may the client send the body.
      static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      asio::async_write(stream_, asio::buffer(kContinue.data(), kContinue.size()),
                        [self = shared_from_this()](beast::error_code write_ec, size_t) {
                          if (write_ec) return self->Close();
                          self->ReadBody();
                        });
      return;
    }
    ReadBody();
  }

  void ReadBody() {
    http::async_read(
        stream_, buffer_, *parser_, [self = shared_from_this()](beast::error_code ec, size_t) {
          if (ec == http::error::body_limit) return self->Refuse(400, "body too large");
          if (ec == beast::error::timeout || ec == asio::error::operation_aborted ||
              ec == asio::error::connection_reset || ec == http::error::end_of_stream) {
            return self->Close();
          }
          if (ec) return self->Refuse(400, "bad request");
          self->Dispatch();
        });
  }

  void Dispatch() {
    const HttpRequest& request = parser_->get();
    if (request.method() == http::verb::post && request.target() == "/flashtool") {
      for (const auto& [key, value] : DecodeForm(request.body())) {
        if (key == "command" || key == "file") log_fields_ += " " + key + "=" + Printable(value);
      }
    }
    server_.Dispatch(request, Reply(shared_from_this()));
  }

  // Answers and closes, without reading what is left of the request.
  void Refuse(int status, std::string reason) {
    keep_alive_ = false;
    if (log_.empty()) log_ = peer_ + " ? ?";
    Send(LineAnswer(status, std::move(reason)));
  }

  void WriteSome() {
    stream_.expires_after(std::chrono::seconds(kWriteSeconds));
    http::async_write_some(stream_, *serializer_,
                           [self = shared_from_this()](beast::error_code ec, size_t) {
                             if (ec) return self->Close();
                             if (self->serializer_->is_done() ||
                                 (self->head_only_ && self->serializer_->is_header_done())) {
                               return self->Answered();
                             }
                             self->WriteSome();
                           });
  }

  void Answered() {
    server_.Log(log_ + " " + std::to_string(status_) + log_fields_ + "\n");
    serializer_.reset();
    response_.reset();
    if (keep_alive_ && !server_.stopping_) return ReadHead();
    Linger();
  }

  // Closes the sending side and reads what the client still sends for a moment, so
  // that the answer is not lost to a reset caused by unread data.
  void Linger() {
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
                              if (ec) return self->Close();
                              self->Drain(drained + n);
                            });
  }

  Server::Impl& server_;
  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  std::optional<http::response<AnswerBody>> response_;
  std::optional<http::response_serializer<AnswerBody>> serializer_;
  std::array<char, 4096> discard_;
  std::string peer_;
  // The address of this host the client reached.
  std::string local_;
  // The log line: who asked what, and for a command its word and file.
  std::string log_;
  std::string log_fields_;
  int status_ = 0;
  // Between reading a head and finishing its answer.
  bool busy_ = false;
  bool keep_alive_ = false;
  bool head_only_ = false;
};

void Reply::operator()(Answer answer) const {
  asio::post(connection_->server().context_,
             [connection = connection_, answer = std::move(answer)]() mutable {
               connection->Send(std::move(answer));
             });
}

Server::Impl::Impl(HostSetup setup) : setup_(std::move(setup)), files_(*setup_.folder, slots_) {
  const tcp::endpoint endpoint(asio::ip::make_address(setup_.address), setup_.port);
  acceptor_.open(endpoint.protocol());
#ifndef _WIN32
  // Lets a restarted host listen at once; on POSIX it never lets two listen on one
  // port (on Windows the same option would).
  acceptor_.set_option(tcp::acceptor::reuse_address(true));
#endif
  acceptor_.bind(endpoint);
  acceptor_.listen(asio::socket_base::max_listen_connections);

  // The endpoints besides the files. Another one is a row here: its path, and a
  // transport-free function from the request to its Answer, wrapped in OnWorkers
  // when it may block (the request has passed the gate and is read whole).
  routes_.push_back({.method = http::verb::post,
                     .path = "/flashtool",
                     .handle = [this](const HttpRequest& request,
                                      Reply reply) { RunCommandForm(request.body(), reply); },
                     .wrong_method = "wrong method: commands are sent with POST"});
  routes_.push_back({.method = http::verb::post,
                     .path = "/flashtool/exec",
                     .handle = [this](const HttpRequest& request,
                                      Reply reply) { RunExec(request, std::move(reply)); },
                     .wrong_method = "wrong method: commands are sent with POST"});
}

Handler Server::Impl::OnWorkers(std::function<Answer(const HttpRequest&)> answer) {
  return [this, answer = std::move(answer)](const HttpRequest& request, Reply reply) {
    asio::post(workers_, [answer, request, reply = std::move(reply)] { reply(answer(request)); });
  };
}

void Server::Impl::Run() {
  work_.emplace(context_.get_executor());
  Accept();
  context_.run();
  closed_ = true;
  // Commands not yet started are dropped; those running end within their lock wait.
  workers_.stop();
  workers_.join();
  // What is left on the network ends here, cancelled, so that nothing outlives the
  // objects it refers to.
  for (const auto& connection : Connections()) connection->Close();
  boost::system::error_code ec;
  acceptor_.close(ec);
  retry_.cancel();
  stop_poll_.cancel();
  turns_.CancelAll();
  context_.restart();
  while (context_.poll() > 0) {
  }
}

std::vector<std::shared_ptr<Connection>> Server::Impl::Connections() {
  std::vector<std::shared_ptr<Connection>> open;
  for (const auto& [raw, weak] : connections_) {
    if (auto connection = weak.lock()) open.push_back(std::move(connection));
  }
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
    boost::system::error_code option_ec;
    // An answer goes out in more than one write (head, then body); without
    // TCP_NODELAY the body waits for the client's delayed acknowledgement.
    socket.set_option(tcp::no_delay(true), option_ec);
    auto connection = std::make_shared<Connection>(*this, std::move(socket));
    connections_[connection.get()] = connection;
    connection->Start();
    Accept();
  });
}

void Server::Impl::Forget(Connection* connection) {
  if (context_.get_executor().running_in_this_thread()) {
    connections_.erase(connection);
  } else if (!context_.stopped()) {
    asio::post(context_, [this, connection] { connections_.erase(connection); });
  }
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

void Server::Impl::Dispatch(const HttpRequest& request, Reply reply) {
  const std::string path = UrlPath(request.target());
  for (const Route& route : routes_) {
    if (path != route.path) continue;
    if (request.method() != route.method) {
      const bool read = request.method() == http::verb::get || request.method() == http::verb::head;
      return reply(LineAnswer(400, read ? std::string(route.wrong_method) : "wrong method"));
    }
    return route.handle(request, std::move(reply));
  }
  if (request.method() != http::verb::get && request.method() != http::verb::head) {
    return reply(LineAnswer(400, "wrong method"));
  }
  asio::post(workers_, [this, path, reply = std::move(reply)] { reply(FileAnswer(path)); });
}

void Server::Impl::RunCommandForm(std::string_view body, std::function<void(Answer)> reply) {
  auto form = ReadCommandForm(body);
  if (auto* answer = std::get_if<Answer>(&form)) return reply(std::move(*answer));
  auto command = std::make_shared<FormCommand>(std::move(std::get<FormCommand>(form)));
  // The wait for the turn and the one for the lock share one bound: a turn is
  // held only by a command that has the lock or is waiting for it, and when that
  // wait fails, so do those waiting behind it.
  const auto deadline = Clock::now() + std::chrono::milliseconds(kLockWaitMs);
  turns_.Take(
      command->turn_key, deadline,
      [this, command, reply](std::shared_ptr<FileTurns::Turn> turn) {
        asio::post(workers_, [this, command, reply, turn = std::move(turn)] {
          const Services services{.files = files_,
                                  .date_text = setup_.date_text,
                                  .work_dir = setup_.work_dir,
                                  .display_text = ExternalToUtf8};
          bool in_use = false;
          reply(RunFormCommand(command->request, services, &in_use));
          if (in_use) turn->FileInUse();
        });
      },
      [reply] { reply(BusyAnswer()); });
}

// A movie's exec, passed on by the start page: a command goes the way of a form.
void Server::Impl::RunExec(const HttpRequest& request, Reply reply) {
  std::string note;
  auto step = bridge_.Read(request.body(), note);
  if (!note.empty()) Log("flashtool-host: " + note + "\n");
  if (auto* answer = std::get_if<Answer>(&step)) return reply(std::move(*answer));
  RunCommandForm(std::get<std::string>(step),
                 [this, reply, form = std::get<std::string>(step)](Answer answer) {
                   std::string said;
                   Answer line = bridge_.Report(form, answer, said);
                   Log("flashtool-host: " + said + "\n");
                   reply(std::move(line));
                 });
}

Answer Server::Impl::FileAnswer(const std::string& url_path) {
  Folder* folder = setup_.folder;
  std::string_view path = url_path;
  if (path == "/") {
    path = "/index.html";
  } else if (path.starts_with("/ruffle/") && setup_.ruffle != nullptr) {
    folder = setup_.ruffle;
    path.remove_prefix(7);
  }
  const std::optional<std::string> name = ServedName(path);
  if (!name) return LineAnswer(404, "not found");
  try {
    Answer answer;
    answer.content_type = ContentType(*name);
    answer.file = folder->OpenForReading(*name);
    return answer;
  } catch (const FileError& error) {
    if (url_path == "/" &&
        (error.code() == kErrorFileNotFound || error.code() == kErrorPathNotFound)) {
      Answer page;
      page.content_type = "text/html; charset=utf-8";
      page.body = StartPage(MoviesIn(setup_.listing), setup_.ruffle != nullptr);
      return page;
    }
    // Missing, a folder, or not a file this host may serve.
    if (error.code() == kErrorFileNotFound || error.code() == kErrorPathNotFound ||
        error.code() == kErrorAccessDenied) {
      return LineAnswer(404, "not found");
    }
    return LineAnswer(500, "cannot read the file: error " + std::to_string(error.code()));
  }
}

Server::Server(HostSetup setup) : impl_(std::make_unique<Impl>(std::move(setup))) {}
Server::~Server() = default;
std::uint16_t Server::Port() const { return impl_->acceptor_.local_endpoint().port(); }
void Server::Run() { impl_->Run(); }

}  // namespace flashtool::host
