// What the host answers, apart from sockets and HTTP's wire format: the routes, the
// files, the start page and the commands' two front doors (a movie's form and its
// exec), each turning its input into a Request for the command desk. Tested in
// process, with an io_context standing in for the network thread.
#pragma once

#include <boost/asio/io_context.hpp>
#include <functional>
#include <memory>
#include <string>

#include "exchange/answer.h"
#include "exchange/exec_bridge.h"
#include "host/command_desk.h"
#include "platform/files.h"

namespace flashtool::host {

/// The address of the start page that a game's own files cannot shadow.
inline constexpr std::string_view kStartPagePath = "/flashtool/";

struct SiteSetup {
  /// The served folder, held open.
  Folder* folder = nullptr;
  /// Its name as the working directory in messages (with a trailing separator).
  std::string work_dir;
  /// Ruffle's files, or none.
  Folder* ruffle = nullptr;
  /// Today's date text for new entries.
  std::function<std::string()> date_text;
  /// What a movie's exec must name, and the code page of its arguments.
  ExecOptions exec;
};

class Site {
 public:
  /// Works with `network`, the thread that calls Handle and gets the answers.
  Site(boost::asio::io_context& network, SiteSetup setup);
  ~Site();
  Site(const Site&) = delete;
  Site& operator=(const Site&) = delete;

  using Done = std::function<void(Answer)>;

  /// Answers `call`: `done` gets the answer on the network thread, never from
  /// within this call. After Close it may never be called.
  void Handle(Call call, Done done);

  /// Reads up to `n` bytes more of `file` into `piece` off the network thread;
  /// `done` gets how many, on it (0 at the end or on a failure). `piece` is left
  /// alone until then, and can be used again for the next piece. `done` may hold
  /// weak references only.
  void ReadPiece(std::shared_ptr<ReadableFile> file, std::shared_ptr<std::string> piece, size_t n,
                 std::function<void(size_t got)> done);

  /// No answer is given any more; waits for the commands running and forgets the
  /// requests waiting for a turn (on the network thread).
  void Close();

 private:
  void Command(const Call& call, Done done);
  void Exec(const Call& call, Done done);
  void File(const Call& call, std::string path, Done done);
  void StartPage(std::string_view links, Done done);
  void Later(Done done, Answer answer);

  SiteSetup setup_;
  Offload offload_;
  CommandDesk desk_;
  ExecBridge bridge_;
  boost::asio::io_context& network_;
};

}  // namespace flashtool::host
