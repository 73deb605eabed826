#include <windows.h>

#include <exception>
#include <string>

#include "platform/app.h"
#include "platform/msgbox.h"
#include "platform/win32_text.h"

namespace flashtool {
namespace {

constexpr char kClassName[] = "TForm1";

// The program's file name, which captions the box that reports a failed start.
std::string ProgramFileName() {
  wchar_t path[MAX_PATH + 1] = {};
  const DWORD n = GetModuleFileNameW(nullptr, path, MAX_PATH);
  std::wstring name(path, n < MAX_PATH ? n : 0);
  name.erase(0, name.find_last_of(L"\\/") + 1);
  return Narrow(CP_UTF8, name);
}

// The system's own text for `error`, in the user's language, or "" when it has none.
std::string SystemMessage(DWORD error) {
  wchar_t* text = nullptr;
  const DWORD n = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, error, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  std::wstring message(text != nullptr ? text : L"", n);
  LocalFree(text);
  while (!message.empty() && (message.back() == L'\r' || message.back() == L'\n')) {
    message.pop_back();
  }
  return Narrow(CP_UTF8, message);
}

// Without its main window the program can do nothing; the user learns why.
int ReportNoWindow(DWORD error) {
  std::string text = "Das Programmfenster konnte nicht erstellt werden (Windows-Fehler " +
                     std::to_string(error) + ").";
  const std::string reason = SystemMessage(error);
  if (!reason.empty()) text += "\r" + reason;
  ShowErrorBox(ProgramFileName(), text);
  return 1;
}

// The main window: a borderless top-level window with its five static labels.
// The run's work happens in WM_CREATE, so it is done before CreateWindowEx returns
// and before the window is ever shown.
class MainWindow : public AppWindow {
 public:
  MainWindow(const FormDesign& design, const AppHandlers& handlers)
      : design_(design), handlers_(handlers) {}
  MainWindow(const MainWindow&) = delete;
  MainWindow& operator=(const MainWindow&) = delete;
  ~MainWindow() override {
    if (hwnd_ != nullptr) DestroyWindow(hwnd_);
    if (font_ != nullptr) DeleteObject(font_);
  }

  int Run();

  void SetSize(int width, int height) override {
    SetWindowPos(hwnd_, nullptr, 0, 0, width, height, SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
  }
  void SetLabelCaption(size_t index, const std::string& caption) override {
    if (labels_.at(index) != nullptr) SetWindowTextA(labels_[index], caption.c_str());
  }
  void PostQuit() override { PostQuitMessage(0); }

 private:
  static LRESULT CALLBACK WindowProc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam);
  void OnCreate();

  const FormDesign& design_;
  const AppHandlers& handlers_;
  HWND hwnd_ = nullptr;
  HFONT font_ = nullptr;
  std::array<HWND, 5> labels_{};
  bool created_ = false;
  int status_ = 0;
  std::exception_ptr error_;
};

int MainWindow::Run() {
  const HINSTANCE instance = GetModuleHandleA(nullptr);
  WNDCLASSEXA window_class{};
  window_class.cbSize = sizeof window_class;
  window_class.lpfnWndProc = WindowProc;
  window_class.hInstance = instance;
  window_class.hCursor = LoadCursor(nullptr, IDC_ARROW);
  window_class.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_BTNFACE + 1);
  window_class.lpszClassName = kClassName;
  // A class of this name that exists already (registered by this module) is ours.
  if (RegisterClassExA(&window_class) == 0 && GetLastError() != ERROR_CLASS_ALREADY_EXISTS) {
    return ReportNoWindow(GetLastError());
  }

  // A tool window gets no taskbar button, which would otherwise flash up.
  const HWND hwnd = CreateWindowExA(WS_EX_TOOLWINDOW, kClassName, design_.caption.c_str(), WS_POPUP,
                                    design_.left, design_.top, design_.client_width,
                                    design_.client_height, nullptr, nullptr, instance, this);
  const DWORD create_error = GetLastError();
  if (error_) std::rethrow_exception(error_);
  // Without a window system the creation can fail after its handler ran; the
  // work is done then, and there is no loop to run.
  if (hwnd == nullptr) return created_ ? status_ : ReportNoWindow(create_error);

  ShowWindow(hwnd, SW_SHOWNA);
  MSG message;
  while (GetMessageA(&message, nullptr, 0, 0) > 0) {
    TranslateMessage(&message);
    DispatchMessageA(&message);
  }
  return status_;
}

void MainWindow::OnCreate() {
  font_ = CreateFontA(design_.font_height, 0, 0, 0, FW_NORMAL, FALSE, FALSE, FALSE, DEFAULT_CHARSET,
                      OUT_DEFAULT_PRECIS, CLIP_DEFAULT_PRECIS, DEFAULT_QUALITY,
                      DEFAULT_PITCH | FF_DONTCARE, design_.font_name.c_str());
  for (size_t i = 0; i < labels_.size(); ++i) {
    const LabelDesign& label = design_.labels[i];
    labels_[i] = CreateWindowExA(
        0, "STATIC", label.caption.c_str(), WS_CHILD | WS_VISIBLE | SS_LEFT, label.left, label.top,
        label.width, label.height, hwnd_, nullptr, GetModuleHandleA(nullptr), nullptr);
    if (labels_[i] != nullptr && font_ != nullptr) {
      SendMessageA(labels_[i], WM_SETFONT, reinterpret_cast<WPARAM>(font_), FALSE);
    }
  }
  created_ = true;
  // An exception must not unwind through the system's frames that called us; it
  // is carried out of CreateWindowEx and raised again there.
  try {
    status_ = handlers_.on_create ? handlers_.on_create(*this) : 0;
  } catch (...) {
    error_ = std::current_exception();
  }
}

LRESULT CALLBACK MainWindow::WindowProc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
  if (message == WM_NCCREATE) {
    auto* self = static_cast<MainWindow*>(reinterpret_cast<CREATESTRUCTA*>(lparam)->lpCreateParams);
    self->hwnd_ = hwnd;
    SetWindowLongPtrA(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(self));
  }
  auto* self = reinterpret_cast<MainWindow*>(GetWindowLongPtrA(hwnd, GWLP_USERDATA));
  if (self != nullptr) {
    switch (message) {
      case WM_CREATE:
        self->OnCreate();
        return 0;
      case WM_LBUTTONDOWN:
        if (self->handlers_.on_click) self->handlers_.on_click(*self);
        return 0;
      case WM_NCDESTROY:
        self->hwnd_ = nullptr;
        SetWindowLongPtrA(hwnd, GWLP_USERDATA, 0);
        break;
      default:
        break;
    }
  }
  return DefWindowProcA(hwnd, message, wparam, lparam);
}

}  // namespace

int RunApplication(const FormDesign& design, const AppHandlers& handlers) {
  MainWindow window(design, handlers);
  return window.Run();
}

}  // namespace flashtool
