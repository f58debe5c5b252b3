// The host build has no windows: the view keeps what it would show, so the
// engine's frames can be checked, and the main thread runs its tasks when a
// test pumps them (FlutterStandinUiRunMainThreadTasks).
#include <utility>

#include "standin/standin_platform.h"

namespace standin {

namespace {

class PosixView : public View {
 public:
  PosixView(int32_t width, int32_t height) : width_(width), height_(height) {}
  HWND window() override { return reinterpret_cast<HWND>(this); }
  uint32_t dpi() override { return 96; }
  void WakeMainThread() override {}
  void ShowFrame(std::optional<FramePixels> frame) override {
    if (frame) frame_ = std::move(*frame);
  }
  uint32_t ShownPixel(int32_t x, int32_t y) override {
    if (x < 0 || y < 0 || x >= width_ || y >= height_) return 0xFFFFFFFF;
    if (x >= frame_.width || y >= frame_.height) return kViewBackground;
    const uint8_t* pixel = &frame_.bgra[(static_cast<size_t>(y) * frame_.width + x) * 4];
    return (uint32_t{pixel[2]} << 16) | (uint32_t{pixel[1]} << 8) | pixel[0];
  }
  bool RequestClose() override { return false; }
  int32_t ReloadFonts() override { return 0; }

 private:
  int32_t width_;
  int32_t height_;
  FramePixels frame_;
};

}  // namespace

std::unique_ptr<View> CreateView(ViewDelegate*, int32_t width, int32_t height) {
  return std::make_unique<PosixView>(width, height);
}

}  // namespace standin
