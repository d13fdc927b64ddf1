#include "platform/gui/GlContext.h"
#include "platform/gui/VideoPresenter.h"

namespace quendix::platform::gui {
namespace {

class VideoPresenterGl final : public VideoPresenter {
 public:
  VideoPresenterGl(GlContext& context, LogFn log) : context_(context), log_(std::move(log)) {}
  bool ensureTarget(int, int) override { return false; }
  bool uploadPicture(const PlaneImage&) override { return false; }
  void setRects(const VideoRect&, const VideoRect&, const VideoRect&) override {}
  PresentStatus present(const PresentOptions&) override { return PresentStatus::Failed; }
  PresentStatus represent(const PresentOptions&) override { return PresentStatus::Failed; }
  PresentStatus presentImage(const BgraImage&) override { return PresentStatus::Failed; }

 private:
  [[maybe_unused]] GlContext& context_;
  LogFn log_;
};

}  // namespace

std::unique_ptr<VideoPresenter> VideoPresenter::createGl(GlContext& context, LogFn log) {
  return std::make_unique<VideoPresenterGl>(context, std::move(log));
}

}  // namespace quendix::platform::gui
