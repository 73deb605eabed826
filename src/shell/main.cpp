#include "platform/app.h"
#include "platform/cmdline.h"
#include "platform/files.h"
#include "shell/form.h"

int main(int argc, char** argv) {
  using namespace flashtool;
  TForm1 form(ProcessCommandLine(argc, argv), DiskFileSystem());
  return RunApplication(TForm1::Design(),
                        {.on_create = [&](AppWindow& window) { return form.FormCreate(window); },
                         .on_click = [&](AppWindow& window) { form.FormClick(window); }});
}
