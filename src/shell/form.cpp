#include "shell/form.h"

#include <new>

#include "configedit/configedit.h"
#include "platform/datetext.h"
#include "platform/encoding.h"
#include "platform/errors.h"
#include "platform/inttext.h"
#include "platform/msgbox.h"
#include "scores/highscore.h"

namespace flashtool {
namespace {

// The text shown for an error that stopped a command, UTF-8.
std::string ErrorMessage(const std::exception& error) {
  if (const auto* conversion = dynamic_cast<const ConversionError*>(&error)) {
    return ConversionErrorMessage(ExternalToUtf8(conversion->text()));
  }
  if (const auto* file = dynamic_cast<const FileError*>(&error)) {
    return FileErrorMessage(file->code());
  }
  if (dynamic_cast<const std::bad_alloc*>(&error) != nullptr) return "Zu wenig Arbeitsspeicher";
  return error.what();
}

}  // namespace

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

int TForm1::FormCreate(AppWindow& window) {
  window.SetSize(0, 0);
  int status = 0;
  try {
    status = RunCommand(window);
  } catch (const std::exception& error) {
    ShowErrorBox(Title(), ErrorBoxText(ErrorMessage(error)));
    status = 1;
  }
  window.PostQuit();
  return status;
}

void TForm1::FormClick(AppWindow& window) { window.PostQuit(); }

int TForm1::RunCommand(AppWindow& window) {
  work_dir_ = CurrentWorkDir();
  for (size_t i = 0; i < 4; ++i) window.SetLabelCaption(i, args_.Arg(i));
  window.SetLabelCaption(4, work_dir_);
  file_name_ = args_.Arg(2);
#ifdef _WIN32
  list_path_ = NativeFileName(file_name_);
#else
  list_path_ = work_dir_ + NativeFileName(file_name_);
#endif

  const std::string& command = args_.Arg(1);
  const bool has_file = !file_name_.empty();
  if (command == "hs_eintrag") {
    if (!has_file) return 0;
    auto lock = fs_.Lock(list_path_);
    EnterHighscore(fs_, list_path_, args_.Arg(3), args_.Arg(4), DateText());
  } else if (command == "hs_reset") {
    auto lock = fs_.Lock(list_path_);
    ResetHighscore(fs_, list_path_);
  } else if (command == "hs_check") {
    auto lock = fs_.Lock(list_path_);
    CheckHighscore(fs_, list_path_);
  } else if (command == "hs2_eintrag") {
    if (!has_file) return 0;
    auto lock = fs_.Lock(list_path_);
    // The time is optional: a caller that passes only name and points enters time 0.
    const std::string time = args_.Has(5) ? args_.Arg(5) : "0";
    const int place =
        EnterHighscore2(fs_, list_path_, args_.Arg(3), args_.Arg(4), time, DateText());
    if (place > 0) window.SetLabelCaption(4, IntToStr(place));
  } else if (command == "hs2_reset") {
    auto lock = fs_.Lock(list_path_);
    ResetHighscore2(fs_, list_path_);
  } else if (command == "config") {
    if (!has_file) return 0;
    ConfigResult result;
    {
      auto lock = fs_.Lock(list_path_);
      result = SetConfigValue(fs_, list_path_, args_.Arg(3), args_.Arg(4));
    }
    if (result == ConfigResult::kFileNotFound) {
#ifdef _WIN32
      ShowFailureInfoBox(Title(), "file not found " + work_dir_ + file_name_);
#else
      ShowFailureInfoBox(Title(), "file not found " + ExternalToUtf8(work_dir_ + file_name_));
#endif
      return 1;
    }
  } else if (command.empty()) {
    ShowInfoBox(Title(), InformationMessage());
  }
  return 0;
}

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

std::string ErrorBoxText(std::string message) {
  if (!message.empty() && static_cast<unsigned char>(message.back()) > '.') message += '.';
  return message;
}

std::string InformationMessage() {
  return "Tool für Flash-Anwendungen\rflashtool " FLASHTOOL_YEAR "\r" FLASHTOOL_HOMEPAGE;
}

}  // namespace flashtool
