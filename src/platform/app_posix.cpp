#include "platform/app.h"

namespace flashtool {
namespace {

// Without a window system the main window is its state alone: the labels keep their
// captions and the quit request simply ends the run once creation is done.
class HeadlessWindow : public AppWindow {
 public:
  explicit HeadlessWindow(const FormDesign& design) {
    for (size_t i = 0; i < captions_.size(); ++i) captions_[i] = design.labels[i].caption;
  }
  void SetSize(int, int) override {}
  void SetLabelCaption(size_t index, const std::string& caption) override {
    captions_.at(index) = caption;
  }
  const std::string& LabelCaption(size_t index) const override { return captions_.at(index); }
  void PostQuit() override {}

 private:
  std::array<std::string, 5> captions_;
};

}  // namespace

int RunApplication(const FormDesign& design, const AppHandlers& handlers) {
  HeadlessWindow window(design);
  return handlers.on_create ? handlers.on_create(window) : 0;
}

}  // namespace flashtool
