/*
 * Answers the Environment interface by forwarding each question to the platform functions, and
 * picks the box function by the kind of message.
 */
#include "shell/environment.h"

#include "platform/datetext.h"
#include "platform/files.h"
#include "platform/msgbox.h"

namespace flashtool {
namespace {

class RealEnvironment : public Environment {
 public:
  std::string WorkDir() override { return CurrentWorkDir(); }
  // The qualifier is needed: an unqualified call would find this member and recurse without end.
  std::string DateText() override { return flashtool::DateText(); }
  bool ShowBox(BoxKind kind, const std::string& title, const std::string& text) override {
    switch (kind) {
      case BoxKind::kInformation:
        return ShowInfoBox(title, text);
      case BoxKind::kFailure:
        return ShowFailureInfoBox(title, text);
      case BoxKind::kError:
        break;
    }
    // kError leaves the switch by its break and lands here.
    return ShowErrorBox(title, text);
  }
  void ShowReason(const std::string& text) override { ShowErrorReason(text); }
};

}  // namespace

Environment& SystemEnvironment() {
  static RealEnvironment environment;
  return environment;
}

}  // namespace flashtool
