#pragma once

#include <memory>

#include "foundation/StoreTestEnv.h"
#include "platform/draw/RecordingCanvas.h"
#include "platform/fake/FakeClock.h"
#include "ui/FakeWindowHost.h"
#include "ui/UIRenderer.h"

namespace quendix::testing {

// A renderer on a fake window and clock, with its stores in a temporary home, drawn onto a
// RecordingCanvas of the main window's size.
class UiTestEnv : public StoreTestEnv {
 protected:
  using Op = platform::draw::RecordingCanvas::Op;
  using RectF = platform::draw::RectF;

  void SetUp() override {
    StoreTestEnv::SetUp();
    makeRenderer();
  }

  void makeRenderer() {
    renderer = std::make_unique<ui::UIRenderer>(host, clock);
    renderer->init(1000, 800);
  }

  // One frame; returns the canvas with its calls.
  platform::draw::RecordingCanvas& frame() {
    canvas = std::make_unique<platform::draw::RecordingCanvas>(renderer->clientWidth,
                                                               renderer->clientHeight);
    renderer->render(*canvas);
    return *canvas;
  }

  const ui::HitRect* hitById(int id) const {
    for (const ui::HitRect& r : renderer->hitRects()) {
      if (r.id == id) return &r;
    }
    return nullptr;
  }

  void click(float x, float y) {
    frame();
    renderer->onMouseDown(static_cast<int>(x), static_cast<int>(y));
    renderer->onMouseUp(static_cast<int>(x), static_cast<int>(y));
  }
  // Clicks the centre of the rectangle with `id` in a fresh frame.
  void clickId(int id) {
    frame();
    const ui::HitRect* r = hitById(id);
    ASSERT_NE(r, nullptr) << "no hit rectangle " << id;
    renderer->onMouseDown(static_cast<int>((r->rect.left + r->rect.right) / 2),
                          static_cast<int>((r->rect.top + r->rect.bottom) / 2));
  }
  void type(const std::u32string& text) {
    for (char32_t c : text) renderer->onChar(c);
  }

  FakeWindowHost host;
  platform::FakeClock clock;
  std::unique_ptr<ui::UIRenderer> renderer;
  std::unique_ptr<platform::draw::RecordingCanvas> canvas;
};

}  // namespace quendix::testing
