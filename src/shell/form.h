// The main window: its creation does the run's work. It works out the working
// directory and the file, dispatches the command word, and reports errors.
#pragma once

#include <string>
#include <string_view>

#include "platform/app.h"
#include "platform/cmdline.h"
#include "platform/files.h"

namespace flashtool {

class TForm1 {
 public:
  TForm1(CommandLine args, FileSystem& fs) : args_(std::move(args)), fs_(fs) {}

  /// The design-time settings of the window.
  static const FormDesign& Design();

  /// Carries out the command of the command line and posts the quit request.
  /// Returns the exit status: 1 after an error box or when the file to edit is
  /// missing, otherwise 0.
  int FormCreate(AppWindow& window);
  void FormClick(AppWindow& window);

  const std::string& WorkDir() const { return work_dir_; }
  const std::string& FileName() const { return file_name_; }
  const std::string& ListPath() const { return list_path_; }

 private:
  int RunCommand(AppWindow& window);
  /// The caption of the boxes as UTF-8 (the executable's name is system 8-bit text).
  std::string Title() const;

  CommandLine args_;
  FileSystem& fs_;
  std::string work_dir_;
  std::string file_name_;
  std::string list_path_;
};

/// The caption of every box: the executable's file name without folder and without
/// everything from its first "." on, each character after the first in lower case.
std::string ProgramTitle(std::string_view executable_path);

/// The text of the error box: the message, with "." appended when its last character
/// has a code greater than that of ".".
std::string ErrorBoxText(std::string message);

/// The three lines, separated by CR, shown when no command is given.
std::string InformationMessage();

}  // namespace flashtool
