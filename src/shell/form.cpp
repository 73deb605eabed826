#include "shell/form.h"

#include "base/inttext.h"
#include "commands/commands.h"
#include "platform/encoding.h"

namespace flashtool {

const FormDesign& TForm1::Design() {
  static const FormDesign kDesign{
      .caption = "Form1",
      .left = 347,
      .top = 210,
      .client_width = 679,
      .client_height = 152,
      .font_name = "MS Sans Serif",
      .font_height = -11,
      .labels = {{{40, 8, 32, 13, "Label1"},
                  {40, 32, 32, 13, "Label2"},
                  {40, 56, 32, 13, "Label3"},
                  {40, 80, 32, 13, "Label4"},
                  {40, 104, 32, 13, "Label5"}}},
  };
  return kDesign;
}

// The window is never seen, yet its labels carry the run: the arguments, the
// working directory and, after a second-kind entry, the place taken. A caller
// that finds the window (class TForm1) can read them there, as it always could.
int TForm1::FormCreate(AppWindow& window) {
  window.SetSize(0, 0);
  Services services{.files = fs_,
                    .date_text = [this] { return environment_.DateText(); },
                    .work_dir = environment_.WorkDir(),
                    .display_text = ExternalToUtf8};
  for (size_t i = 0; i < 4; ++i) window.SetLabelCaption(i, args_.Arg(i));
  window.SetLabelCaption(4, services.work_dir);

  Request request{.command = args_.Arg(1), .file = args_.Arg(2), .data = {}};
  for (size_t i = 3; args_.Has(i); ++i) request.data.push_back(args_.Arg(i));
  const Outcome outcome = RunCommand(request, services);

  // The file's lock is released by now: a box left open holds up no other run.
  int status = 0;
  switch (outcome.kind) {
    case Outcome::Kind::kNothing:
      break;
    case Outcome::Kind::kDone:
      if (outcome.place > 0) window.SetLabelCaption(4, IntToStr(outcome.place));
      break;
    case Outcome::Kind::kInformation:
      if (!environment_.ShowBox(BoxKind::kInformation, Title(), outcome.text)) status = 1;
      break;
    case Outcome::Kind::kFileNotFound:
      environment_.ShowBox(BoxKind::kFailure, Title(), outcome.text);
      status = 1;
      break;
    case Outcome::Kind::kFailed:
      environment_.ShowBox(BoxKind::kError, Title(), outcome.text);
      if (!outcome.reason.empty()) environment_.ShowReason(outcome.reason);
      status = 1;
      break;
  }
  window.PostQuit();
  return status;
}

void TForm1::FormClick(AppWindow& window) { window.PostQuit(); }

std::string TForm1::Title() const { return ExternalToUtf8(ProgramTitle(args_.Arg(0))); }

std::string ProgramTitle(std::string_view executable_path) {
  const size_t slash = executable_path.find_last_of("/\\");
  std::string_view name =
      slash == std::string_view::npos ? executable_path : executable_path.substr(slash + 1);
  name = name.substr(0, name.find('.'));
  std::string title(name);
  for (size_t i = 1; i < title.size(); ++i) {
    if (title[i] >= 'A' && title[i] <= 'Z') title[i] = static_cast<char>(title[i] - 'A' + 'a');
  }
  return title;
}

}  // namespace flashtool
