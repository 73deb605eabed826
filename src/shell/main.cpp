#include <clocale>
#include <csignal>

#include "platform/app.h"
#include "platform/cmdline.h"
#include "platform/files.h"
#include "shell/environment.h"
#include "shell/form.h"

int main(int argc, char** argv) {
  using namespace flashtool;
#ifdef SIGPIPE
  // A reader that went away is a failed write, reported in the exit status.
  std::signal(SIGPIPE, SIG_IGN);
#endif
  // The date is written in the user's regional format.
  std::setlocale(LC_TIME, "");
  TForm1 form(ProcessCommandLine(argc, argv), DiskFileSystem(), SystemEnvironment());
  return RunApplication(TForm1::Design(),
                        {.on_create = [&](AppWindow& window) { return form.FormCreate(window); },
                         .on_click = [&](AppWindow& window) { form.FormClick(window); }});
}
