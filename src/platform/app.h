// The application object and its one main window, which is never seen: it is
// created, its creation handler does the run's work, and the quit request that the
// handler posts ends the message loop.
#pragma once

#include <array>
#include <functional>
#include <string>

namespace flashtool {

struct LabelDesign {
  int left, top, width, height;
  std::string caption;
};

/// Design-time settings of the main window.
struct FormDesign {
  std::string caption;
  int left, top, client_width, client_height;
  std::string font_name;
  int font_height;
  std::array<LabelDesign, 5> labels;
};

/// The live main window as its handlers see it.
class AppWindow {
 public:
  virtual ~AppWindow() = default;
  virtual void SetSize(int width, int height) = 0;
  virtual void SetLabelCaption(size_t index, const std::string& caption) = 0;
  /// Posts the request to end the application.
  virtual void PostQuit() = 0;
};

struct AppHandlers {
  /// Runs inside the window's creation; returns the process's exit status.
  std::function<int(AppWindow&)> on_create;
  std::function<void(AppWindow&)> on_click;
};

/// Initialises the application, creates the main window from `design` (calling
/// `on_create` during its creation), shows it and runs the message loop until the
/// quit request. Returns the exit status that `on_create` gave.
int RunApplication(const FormDesign& design, const AppHandlers& handlers);

}  // namespace flashtool
