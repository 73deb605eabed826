#include "platform/app.h"

namespace flashtool {
namespace {

// Without a window system there is nothing to draw the window on: its size and
// labels go nowhere, and the quit request simply ends the run once creation is done.
class HeadlessWindow : public AppWindow {
 public:
  void SetSize(int, int) override {}
  void SetLabelCaption(size_t, const std::string&) override {}
  void PostQuit() override {}
};

}  // namespace

int RunApplication(const FormDesign&, const AppHandlers& handlers) {
  HeadlessWindow window;
  return handlers.on_create ? handlers.on_create(window) : 0;
}

}  // namespace flashtool
