// Connect to a host whose session window is already open brings that window above the others
// instead of opening a second session (a private Xvfb; no window manager, so the stacking order
// is the X server's own).
#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "SessionWindowsFixture.h"
#include "platform/gui/Window.h"

namespace quendix::app {
namespace {

// The names of the top-level windows, bottom first.
std::vector<std::string> stackedTitles() {
  std::vector<std::string> titles;
  xcb_connection_t* c = xcb_connect(nullptr, nullptr);
  if (xcb_connection_has_error(c) != 0) {
    xcb_disconnect(c);
    return titles;
  }
  const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
  xcb_query_tree_reply_t* tree = xcb_query_tree_reply(c, xcb_query_tree(c, root), nullptr);
  if (tree != nullptr) {
    const xcb_window_t* children = xcb_query_tree_children(tree);
    for (int i = 0; i < xcb_query_tree_children_length(tree); ++i) {
      xcb_get_property_reply_t* name = xcb_get_property_reply(
          c,
          xcb_get_property(c, 0, children[i], XCB_ATOM_WM_NAME, XCB_GET_PROPERTY_TYPE_ANY, 0, 256),
          nullptr);
      if (name != nullptr) {
        const char* text = static_cast<const char*>(xcb_get_property_value(name));
        const int length = xcb_get_property_value_length(name);
        if (length > 0) titles.emplace_back(text, static_cast<size_t>(length));
        free(name);
      }
    }
    free(tree);
  }
  xcb_disconnect(c);
  return titles;
}

// Where `title` is in the stacking order (higher is above); -1 when not there.
int stackIndex(const std::string& title) {
  const std::vector<std::string> titles = stackedTitles();
  for (size_t i = 0; i < titles.size(); ++i) {
    if (titles[i] == title) return static_cast<int>(i);
  }
  return -1;
}

class ReconnectRaisesTest : public test::SessionWindowsFixture {};

TEST_F(ReconnectRaisesTest, ASecondConnectToTheSameHostRaisesItsWindow) {
  sessions_->handle(msg::VideoStarting{session_->id, 640, 360});
  ASSERT_TRUE(session_->viewerWindow);
  const std::string viewerTitle = session_->viewerWindow->window().title();
  ASSERT_FALSE(viewerTitle.empty());

  // Another window over the session's.
  platform::gui::WindowSpec spec;
  spec.title = "Another Window";
  spec.x = 0;
  spec.y = 0;
  spec.width = 800;
  spec.height = 600;
  spec.background = platform::gui::Colour{90, 90, 90};
  auto other = platform::gui::Window::create(*loop_, spec, {});
  ASSERT_NE(other, nullptr);
  other->show();
  ASSERT_TRUE(pumpUntil([&] {
    const int viewer = stackIndex(viewerTitle);
    return viewer >= 0 && stackIndex(spec.title) > viewer;
  }));

  sessions_->startViewerSession("418027365");
  EXPECT_EQ(sessions_->sessions().size(), 1u) << "a second session to the same host";
  EXPECT_EQ(sessions_->current(), session_->id);
  EXPECT_TRUE(pumpUntil([&] { return stackIndex(viewerTitle) > stackIndex(spec.title); }))
      << "the session's window stayed under the other";
}

}  // namespace
}  // namespace quendix::app
