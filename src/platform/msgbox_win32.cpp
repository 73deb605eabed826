#include <windows.h>

#include "platform/msgbox.h"
#include "platform/win32_text.h"

namespace flashtool {
namespace {

// No owner window: the box is centred on the screen. Task-modal so that the
// invisible main window takes no input meanwhile; brought to the front since the
// movie that started the tool usually keeps the focus, and topmost so that a
// full-screen player or kiosk shell, itself topmost, does not cover it while the
// movie waits for the tool to end.
bool Show(const std::string& title, const std::string& text, UINT icon) {
  const std::wstring wide_text = Widen(CP_UTF8, text);
  const std::wstring wide_title = Widen(CP_UTF8, title);
  return MessageBoxW(nullptr, wide_text.c_str(), wide_title.c_str(),
                     MB_OK | icon | MB_TASKMODAL | MB_SETFOREGROUND | MB_TOPMOST) != 0;
}

}  // namespace

bool ShowInfoBox(const std::string& title, const std::string& text) { return Show(title, text, 0); }

bool ShowErrorBox(const std::string& title, const std::string& text) {
  return Show(title, text, MB_ICONERROR);
}

bool ShowFailureInfoBox(const std::string& title, const std::string& text) {
  return ShowInfoBox(title, text);
}

// The program has no console to write to: the box is what the user sees.
void ShowErrorReason(const std::string&) {}

}  // namespace flashtool
