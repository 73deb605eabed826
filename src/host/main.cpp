// flashtool-host: serves a folder over HTTP and runs the commands that movies send
// as forms (see README, "Playing in a browser with Ruffle").
//
//   flashtool-host [--listen 127.0.0.1:8080] [--ruffle DIR] [--open] FOLDER
#include <httplib.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <clocale>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <thread>

#include "host/host.h"
#include "host/options.h"
#include "platform/launch.h"

namespace {

namespace fs = std::filesystem;
using flashtool::host::Answer;
using flashtool::host::Folder;

// Requests are handled by this many threads at most; further connections wait for
// one. Each may wait up to kLockWaitMs for a list's lock.
constexpr size_t kWorkers = 64;
// A client that sends or takes nothing for this long is dropped.
constexpr time_t kReadTimeoutSeconds = 5;
constexpr time_t kWriteTimeoutSeconds = 5;
// An idle kept-alive connection holds a worker at most this long.
constexpr time_t kKeepAliveSeconds = 2;

std::string ReadWhole(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

void Send(httplib::Response& res, const Answer& answer) {
  res.status = answer.status;
  res.set_content(answer.body, answer.content_type.c_str());
}

void SendLine(httplib::Response& res, int status, const std::string& reason) {
  Send(res, Answer{.status = status, .content_type = "text/plain", .body = reason + "\n"});
}

// Log lines show what was asked of which file, never the names or values sent.
std::string Printable(std::string_view text) {
  std::string out;
  for (char c : text.substr(0, 300)) {
    out.push_back(c > ' ' && c < 127 ? c : '?');
  }
  return out;
}

void Log(const httplib::Request& req, const httplib::Response& res) {
  std::string line = req.remote_addr + " " + req.method + " " + Printable(req.path) + " " +
                     std::to_string(res.status);
  if (req.method == "POST" && req.path == "/flashtool") {
    for (const auto& [key, value] : flashtool::host::DecodeForm(req.body)) {
      if (key == "command" || key == "file") line += " " + key + "=" + Printable(value);
    }
  }
  line += "\n";
  std::fputs(line.c_str(), stderr);
}

}  // namespace

int main(int argc, char** argv) {
  // The date is written in the user's regional format; set once, before any thread.
  std::setlocale(LC_TIME, "");
  flashtool::host::Options options;
  std::optional<fs::path> ruffle_dir;
  try {
    options = flashtool::host::ParseOptions(std::vector<std::string>(argv + 1, argv + argc));
    if (options.action == flashtool::host::Options::Action::kHelp) {
      std::cout << flashtool::host::HelpText();
      return 0;
    }
    if (options.action == flashtool::host::Options::Action::kVersion) {
      std::cout << flashtool::host::VersionText();
      return 0;
    }
    ruffle_dir = flashtool::host::FindRuffle(options, flashtool::ProgramPath());
  } catch (const flashtool::host::UsageError& e) {
    std::cerr << "flashtool-host: " << e.what() << "\n" << flashtool::host::kUsage;
    return 2;
  }
  std::error_code ec;
  fs::path ruffle;
  if (ruffle_dir) ruffle = fs::canonical(*ruffle_dir, ec);
  Folder folder;
  folder.root = fs::canonical(options.folder, ec);
  if (ec || !fs::is_directory(folder.root)) {
    std::cerr << "flashtool-host: no folder " << options.folder << " to serve\n";
    return 2;
  }
  // Commands name their files relative to the working directory, as the command
  // line's do: the served folder is the working directory from here on.
  fs::current_path(folder.root, ec);
  if (ec) {
    std::cerr << "flashtool-host: cannot enter " << folder.root.string() << "\n";
    return 1;
  }
  folder.work_dir = (folder.root / "").string();

  // SIGINT and SIGTERM go to one thread that stops the server; every other thread
  // inherits the blocked mask. A client that goes away is a failed write.
  std::signal(SIGPIPE, SIG_IGN);
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  httplib::Server server;
  server.new_task_queue = [] { return new httplib::ThreadPool(kWorkers); };
  server.set_read_timeout(kReadTimeoutSeconds);
  server.set_write_timeout(kWriteTimeoutSeconds);
  server.set_keep_alive_timeout(kKeepAliveSeconds);
  server.set_keep_alive_max_count(100);
  server.set_payload_max_length(flashtool::host::kMaxBody);
  server.set_logger(Log);
  server.set_error_handler(
      httplib::Server::HandlerWithResponse([](const httplib::Request&, httplib::Response& res) {
        if (!res.body.empty()) return httplib::Server::HandlerResponse::Unhandled;
        if (res.status == 413) {
          SendLine(res, 400, "body too large");
        } else {
          SendLine(res, res.status, res.status == 404 ? "not found" : "bad request");
        }
        return httplib::Server::HandlerResponse::Handled;
      }));

  // Bound to loopback, the host is this machine's alone: a request naming another
  // host is a page elsewhere that had its name resolve here.
  const bool loopback = flashtool::host::IsLoopbackName(options.address);
  server.Post("/flashtool",
              [&folder, loopback](const httplib::Request& req, httplib::Response& res) {
                if (loopback && !flashtool::host::IsLoopbackName(req.get_header_value("Host"))) {
                  SendLine(res, 403, "request for another host name refused");
                  return;
                }
                if (!flashtool::host::SameOrigin(req.get_header_value("Origin"),
                                                 req.get_header_value("Referer"),
                                                 req.get_header_value("Host"))) {
                  SendLine(res, 403, "cross-origin request refused");
                  return;
                }
                Send(res, flashtool::host::CommandAnswer(req.body, folder));
              });
  server.Get(".*", [&folder, &ruffle](const httplib::Request& req, httplib::Response& res) {
    if (req.path == "/flashtool") {
      SendLine(res, 400, "wrong method: commands are sent with POST");
      return;
    }
    std::optional<fs::path> file;
    if (req.path == "/") {
      file = flashtool::host::ServedFile(folder.root, "/index.html");
      if (!file) {
        res.set_content(flashtool::host::StartPage(folder.root, !ruffle.empty()),
                        "text/html; charset=utf-8");
        return;
      }
    } else if (req.path.starts_with("/ruffle/") && !ruffle.empty()) {
      file = flashtool::host::ServedFile(ruffle, std::string_view(req.path).substr(7));
    } else {
      file = flashtool::host::ServedFile(folder.root, req.path);
    }
    if (!file) {
      SendLine(res, 404, "not found");
      return;
    }
    res.set_header("Cache-Control", "no-cache");
    res.set_content(ReadWhole(*file), std::string(flashtool::host::ContentType(*file)).c_str());
  });
  auto wrong_method = [](const httplib::Request&, httplib::Response& res) {
    SendLine(res, 400, "wrong method");
  };
  server.Post(".*", wrong_method);
  server.Put(".*", wrong_method);
  server.Patch(".*", wrong_method);
  server.Delete(".*", wrong_method);
  server.Options(".*", wrong_method);

  // The library's own options share the port with any other server of the same user
  // (SO_REUSEPORT), which would then get half of the requests: a second host on a
  // busy port must fail instead. An answer goes out in more than one write (head,
  // then body); without TCP_NODELAY, inherited by every accepted connection, the
  // body waits for the client's delayed acknowledgement of the head, 40 ms each.
  int listen_fd = -1;
  server.set_socket_options([&listen_fd](socket_t sock) {
    int yes = 1;
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
    listen_fd = sock;
  });

  int port = options.port;
  if (port == 0) {
    port = server.bind_to_any_port(options.address);
  } else if (!server.bind_to_port(options.address, port)) {
    port = -1;
  }
  if (port < 0) {
    std::cerr << "flashtool-host: cannot listen on " << options.address << ":" << options.port
              << ": " << std::strerror(errno) << "\n";
    return 1;
  }
  // The library listens with a backlog of 5: fifty players connecting at once would
  // overflow it, and the kernel would drop or reset their connections. Listening
  // again only changes the backlog.
  if (listen_fd >= 0) ::listen(listen_fd, SOMAXCONN);
  const std::string url = flashtool::host::BaseUrl(options.address, port);
  std::cout << "flashtool-host: serving " << folder.root.string() << " on " << url << std::endl;
  std::cout << "flashtool-host: "
            << (ruffle.empty() ? "no Ruffle (--ruffle DIR)" : "Ruffle from " + ruffle.string())
            << "; press Ctrl+C to stop" << std::endl;
  if (options.open) {
    const auto report = [url](const std::string& why) {
      std::cerr << "flashtool-host: cannot open " + url + " in a browser: " + why + "\n";
    };
    const std::string why = flashtool::OpenInBrowser(url, report);
    if (!why.empty()) report(why);
  }

  std::atomic<bool> signalled = false;
  std::atomic<bool> stopped = false;
  std::thread stopper([&server, &stop_signals, &signalled, &stopped] {
    int signal = 0;
    sigwait(&stop_signals, &signal);
    signalled = true;
    // A stop before the server runs does nothing, so it is repeated until it took.
    while (!stopped) {
      server.stop();
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  });
  // Returns once stopped, after the workers have finished the requests they hold.
  server.listen_after_bind();
  stopped = true;
  if (!signalled) {
    std::cerr << "flashtool-host: the server failed\n";
    std::quick_exit(1);
  }
  stopper.join();
  std::cerr << "flashtool-host: stopped\n";
  return 0;
}
