// In order: the routes, the commands' two front doors, the files and the start page.
#include "host/site.h"

#include <algorithm>
#include <boost/asio/post.hpp>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "base/errors.h"
#include "exchange/command_form.h"
#include "exchange/form.h"
#include "exchange/paths.h"
#include "host/start_page.h"

namespace flashtool::host {
namespace {

// Blocking opens and reads at once, besides the commands' own threads.
constexpr size_t kReaders = 8;

// "%XX" decoded ("+" stays: it is a blank only in forms); the query is cut off.
std::string UrlPath(std::string_view target) {
  return PercentDecode(target.substr(0, target.find('?')), false);
}

// A file that cannot be served: missing, a folder, a name the system refuses, or
// not a file this host may serve, all alike; anything else is the host's fault.
Answer FileErrorAnswer(int code) {
  switch (code) {
    case kErrorFileNotFound:
    case kErrorPathNotFound:
    case kErrorAccessDenied:
    case kErrorInvalidName:
    case kErrorFilenameTooLong:
      return LineAnswer(404, "not found");
    case kErrorSharingViolation:
      return LineAnswer(503, "the list is in use: try again");
    default:
      return LineAnswer(500, "cannot read the file: error " + std::to_string(code));
  }
}

// A validator from what the opened file is, never from its content: asking for it
// costs no read, however big the file.
std::string EntityTag(const ReadableFile& file) { return "\"" + file.Version() + "\""; }

// What a browser gets for the icon it asks every page's site for, when the game
// brings none: a transparent pixel, so that no page's visit logs a 404.
Answer NoIcon() {
  static constexpr char kPixel[] =
      "\x89PNG\r\n\x1a\n\0\0\0\x0dIHDR\0\0\0\x01\0\0\0\x01\x08\x06\0\0\0\x1f\x15\xc4\x89"
      "\0\0\0\x0bIDAT\x78\xda\x63\x60\0\x02\0\0\x05\0\x01\xe9\xfa\xdc\xd8\0\0\0\0IEND\xae"
      "\x42\x60\x82";
  Answer answer;
  answer.content_type = "image/png";
  answer.body.assign(kPixel, sizeof kPixel - 1);
  answer.cache_control = "max-age=86400";
  return answer;
}

// Whether the If-None-Match field `field` names `tag`.
bool Matches(std::string_view field, std::string_view tag) {
  if (field.find_first_not_of(" \t") != std::string_view::npos &&
      field.substr(field.find_first_not_of(" \t")).starts_with("*")) {
    return true;
  }
  return field.find(tag) != std::string_view::npos;
}

}  // namespace

Site::Site(boost::asio::io_context& network, SiteSetup setup)
    : setup_(std::move(setup)),
      offload_(network, kReaders),
      desk_(network, offload_,
            {.folder = setup_.folder, .work_dir = setup_.work_dir, .date_text = setup_.date_text}),
      bridge_(setup_.exec),
      network_(network) {}

Site::~Site() { Close(); }

void Site::Close() {
  offload_.Close();
  desk_.CancelWaits();
}

void Site::Later(Done done, Answer answer) {
  boost::asio::post(network_, [done = std::move(done), answer = std::move(answer)]() mutable {
    done(std::move(answer));
  });
}

void Site::Handle(Call call, Done done) {
  const std::string path = UrlPath(call.target);
  const bool read = call.method == "GET" || call.method == "HEAD";
  if (path == "/flashtool" || path == "/flashtool/exec") {
    if (call.method != "POST") {
      return Later(
          std::move(done),
          LineAnswer(400, read ? "wrong method: commands are sent with POST" : "wrong method"));
    }
    if (path == "/flashtool") return Command(call, std::move(done));
    return Exec(call, std::move(done));
  }
  if (!read) return Later(std::move(done), LineAnswer(400, "wrong method"));
  if (path == kStartPagePath) return StartPage(kStartPagePath, std::move(done));
  if (path == kStartPageScriptPath) {
    Answer script;
    script.content_type = "text/javascript";
    script.body = StartPageScript();
    return Later(std::move(done), std::move(script));
  }
  File(call, path, std::move(done));
}

void Site::Command(const Call& call, Done done) {
  std::string log;
  for (const auto& [key, value] : DecodeForm(call.body)) {
    if (key == "command" || key == "file") log += " " + key + "=" + LogText(value);
  }
  auto form = ReadCommandForm(call.body);
  if (auto* answer = std::get_if<Answer>(&form)) {
    answer->log = log;
    // A FILE that is no list inside the folder: answered as a command's failure.
    if (answer->status == 200) answer->log += " " + OutcomeLog(RefusedFile());
    return Later(std::move(done), std::move(*answer));
  }
  auto& command = std::get<FormCommand>(form);
  desk_.Run(std::move(command.request), std::move(command.path), call.arrived,
            [done = std::move(done), log](Outcome outcome) {
              Answer answer = FormAnswer(outcome);
              answer.log = log + " " + OutcomeLog(outcome);
              done(std::move(answer));
            });
}

// A movie's exec, passed on by the start page: a command goes the way of a form's.
void Site::Exec(const Call& call, Done done) {
  // One line in the log per exec, the request's: what the bridge notes ends it.
  std::string note;
  auto step = bridge_.Read(call.body, note);
  if (auto* answer = std::get_if<Answer>(&step)) {
    if (!note.empty()) answer->log = " " + note;
    return Later(std::move(done), std::move(*answer));
  }
  Request request = std::move(std::get<Request>(step));
  const std::optional<std::string> path = ListFileName(request.file);
  auto finish = [this, request, done = std::move(done)](const Outcome& outcome) {
    std::string said;  // what the command did: the request's line says it
    Answer answer = bridge_.Report(request, outcome, said);
    answer.log = " command=" + LogText(request.command) + " file=" + LogText(request.file) + " " +
                 OutcomeLog(outcome);
    done(std::move(answer));
  };
  const int error = path ? WindowsNameError(*path) : kErrorAccessDenied;
  if (error != 0) {
    return boost::asio::post(network_,
                             [finish = std::move(finish), error] { finish(RefusedFile(error)); });
  }
  desk_.Run(std::move(request), *path, call.arrived, std::move(finish));
}

void Site::File(const Call& call, std::string path, Done done) {
  Folder* folder = setup_.folder;
  std::string_view asked = path;
  const bool root = asked == "/";
  const bool ruffle = asked.starts_with("/ruffle/") && setup_.ruffle != nullptr;
  if (root) {
    asked = "/index.html";
  } else if (ruffle) {
    folder = setup_.ruffle;
    asked.remove_prefix(7);
  }
  std::optional<std::string> name = ServedName(asked);
  if (!name) return Later(std::move(done), LineAnswer(404, "not found"));
  if (!ruffle && IsListName(*name)) {
    // Never half a save: the list is read in its turn, under its lock.
    return desk_.ReadList(*name, call.arrived,
                          [done = std::move(done)](CommandDesk::ListRead read) {
                            if (read.error != 0) return done(FileErrorAnswer(read.error));
                            Answer answer;
                            answer.content_type = ContentType(read.final_name);
                            answer.file = std::move(read.file);
                            done(std::move(answer));
                          });
  }
  struct Opened {
    Answer answer;
    int error = 0;
  };
  auto opened = std::make_shared<Opened>();
  const bool icon = !ruffle && *name == "favicon.ico";
  offload_.Read(
      [folder, name = std::move(*name), ruffle, if_none_match = call.if_none_match, opened] {
        try {
          std::shared_ptr<ReadableFile> file = folder->OpenForReading(name);
          Answer& answer = opened->answer;
          // The kind of file goes by its own name, not by a link's or another name's.
          answer.content_type = ContentType(file->FinalName());
          if (ruffle) {
            // Ruffle's files are big and the same on every page load: the browser
            // asks whether its copy is still good.
            const std::string tag = EntityTag(*file);
            answer.fields.emplace_back("ETag", tag);
            if (!if_none_match.empty() && Matches(if_none_match, tag)) {
              answer.status = 304;
              return;
            }
          }
          answer.file = std::move(file);
        } catch (const FileError& error) {
          opened->error = error.code();
        }
      },
      [this, root, icon, opened, done = std::move(done)]() mutable {
        const bool missing =
            opened->error == kErrorFileNotFound || opened->error == kErrorPathNotFound;
        if (root && missing) return StartPage("/", std::move(done));
        if (icon && missing) return done(NoIcon());
        if (opened->error != 0) return done(FileErrorAnswer(opened->error));
        done(std::move(opened->answer));
      });
}

void Site::StartPage(std::string_view links, Done done) {
  auto movies = std::make_shared<std::vector<std::string>>();
  // The folder held, not whatever is at its path now.
  offload_.Read([folder = setup_.folder, movies] { *movies = MoviesIn(*folder); },
                [this, links, movies, done = std::move(done)] {
                  Answer page;
                  page.content_type = "text/html; charset=utf-8";
                  page.body =
                      host::StartPage(*movies, setup_.ruffle != nullptr, links, setup_.work_dir);
                  // Only the host's own pages may show it in a frame, and no script runs
                  // in it but the host's own files and WebAssembly: not a movie's
                  // javascript: URL, nor its ExternalInterface calls (Ruffle evaluates
                  // them), and no movie's navigation sends a form.
                  page.fields.emplace_back("Content-Security-Policy",
                                           "script-src 'self' 'wasm-unsafe-eval'; "
                                           "object-src 'none'; base-uri 'none'; "
                                           "form-action 'none'; frame-ancestors 'self'");
                  page.fields.emplace_back("X-Frame-Options", "SAMEORIGIN");
                  done(std::move(page));
                });
}

void Site::ReadPiece(std::shared_ptr<ReadableFile> file, std::shared_ptr<std::string> piece,
                     size_t n, std::function<void(size_t got)> done) {
  auto got = std::make_shared<size_t>(0);
  offload_.Read(
      [file = std::move(file), piece = std::move(piece), n, got] {
        piece->resize(n);
        try {
          *got = file->Read(piece->data(), n);
        } catch (const FileError&) {
          *got = 0;
        }
      },
      [got, done = std::move(done)] { done(*got); });
}

}  // namespace flashtool::host
