// The main window: its creation does the run's work. It reads the command line,
// has the command layer carry out the command, and shows the outcome.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "base/cmdline.h"
#include "platform/app.h"
#include "platform/files.h"
#include "shell/environment.h"

namespace flashtool {

class TForm1 {
 public:
  TForm1(CommandLine args, FileSystem& fs, Environment& environment)
      : args_(std::move(args)), fs_(fs), environment_(environment) {}

  /// The design-time settings of the window.
  static const FormDesign& Design();

  /// Carries out the command of the command line, shows its outcome and posts
  /// the quit request. Returns the exit status: 1 after an error box, when the
  /// file to edit is missing or when a box could not be shown, otherwise 0.
  int FormCreate(AppWindow& window);
  void FormClick(AppWindow& window);

 private:
  /// The caption of the boxes as UTF-8 (the executable's name is system 8-bit text).
  std::string Title() const;

  CommandLine args_;
  FileSystem& fs_;
  Environment& environment_;
};

/// The caption of every box: the executable's file name without folder and without
/// everything from its first "." on, each character after the first in lower case.
std::string ProgramTitle(std::string_view executable_path);

}  // namespace flashtool
