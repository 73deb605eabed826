// flashtool-host: serves a folder over HTTP and runs the commands that movies send
// as forms (see README, "Playing in a browser with Ruffle").
//
//   flashtool-host [--listen 127.0.0.1:8080] [--ruffle DIR] [--exec-name NAME]
//                  [--exec-codepage 1250|1251|1252] FOLDER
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
#include <fstream>
#include <iostream>
#include <sstream>
#include <thread>

#include "host/exec_bridge.h"
#include "host/host.h"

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

constexpr char kUsage[] =
    "usage: flashtool-host [--listen HOST:PORT] [--ruffle DIR] [--exec-name NAME]\n"
    "                      [--exec-codepage 1250|1251|1252] FOLDER\n";

struct Options {
  std::string host = "127.0.0.1";
  int port = 8080;
  std::string ruffle;
  std::string folder;
  flashtool::host::ExecOptions exec;
};

bool ParseListen(std::string_view text, Options& options) {
  const size_t colon = text.rfind(':');
  if (colon == std::string_view::npos || colon == 0) return false;
  std::string host(text.substr(0, colon));
  if (host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  const std::string port(text.substr(colon + 1));
  if (port.empty() || port.size() > 5 ||
      port.find_first_not_of("0123456789") != std::string::npos) {
    return false;
  }
  options.host = host;
  options.port = std::stoi(port);
  return options.port <= 65535;
}

bool ParseArgs(int argc, char** argv, Options& options) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--listen" && i + 1 < argc) {
      if (!ParseListen(argv[++i], options)) return false;
    } else if (arg == "--ruffle" && i + 1 < argc) {
      options.ruffle = argv[++i];
    } else if (arg == "--exec-name" && i + 1 < argc && *argv[i + 1] != '\0') {
      options.exec.tool_name = argv[++i];
    } else if (arg == "--exec-codepage" && i + 1 < argc) {
      const std::string_view page = argv[++i];
      options.exec.code_page =
          page.size() == 4 && page.find_first_not_of("0123456789") == std::string_view::npos
              ? std::stoi(std::string(page))
              : 0;
      if (!flashtool::host::IsExecCodePage(options.exec.code_page)) return false;
    } else if (arg.starts_with("-") || !options.folder.empty()) {
      return false;
    } else {
      options.folder = arg;
    }
  }
  return !options.folder.empty();
}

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
  Options options;
  if (!ParseArgs(argc, argv, options)) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  std::error_code ec;
  fs::path ruffle;
  if (!options.ruffle.empty()) {
    ruffle = fs::canonical(options.ruffle, ec);
    if (ec || !fs::is_directory(ruffle)) {
      std::cerr << "flashtool-host: no folder " << options.ruffle << "\n";
      return 2;
    }
  }
  Folder folder;
  folder.root = fs::canonical(options.folder, ec);
  if (ec || !fs::is_directory(folder.root)) {
    std::cerr << "flashtool-host: no folder " << options.folder << "\n";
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
  const bool loopback = flashtool::host::IsLoopbackName(options.host);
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
  // A movie's fscommand("exec", ...), passed on by the start page.
  flashtool::host::ExecBridge bridge(options.exec);
  server.Post("/flashtool/exec",
              [&folder, &bridge, loopback](const httplib::Request& req, httplib::Response& res) {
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
                std::string note;
                auto step = bridge.Read(req.body, note);
                if (const auto* form = std::get_if<std::string>(&step)) {
                  step = bridge.Report(*form, flashtool::host::CommandAnswer(*form, folder), note);
                }
                Send(res, std::get<Answer>(step));
                if (!note.empty()) std::fputs(("flashtool-host: " + note + "\n").c_str(), stderr);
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
    port = server.bind_to_any_port(options.host);
  } else if (!server.bind_to_port(options.host, port)) {
    port = -1;
  }
  if (port < 0) {
    std::cerr << "flashtool-host: cannot listen on " << options.host << ":" << options.port << "\n";
    return 1;
  }
  // The library listens with a backlog of 5: fifty players connecting at once would
  // overflow it, and the kernel would drop or reset their connections. Listening
  // again only changes the backlog.
  if (listen_fd >= 0) ::listen(listen_fd, SOMAXCONN);
  const bool v6 = options.host.find(':') != std::string::npos;
  std::cout << "flashtool-host: serving " << folder.root.string() << " on http://"
            << (v6 ? "[" + options.host + "]" : options.host) << ":" << port << "/" << std::endl;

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
