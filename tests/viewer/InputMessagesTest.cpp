/*
 * Compares the JSON text of built input messages with fixed literals, byte for byte.
 * nlohmann::json sorts object keys by name by default, so the order in the text is stable and a
 * renamed, added or dropped field shows up as a difference.
 */
#include <gtest/gtest.h>

#include "viewer/InputMessages.h"

namespace quendix::viewer {
namespace {

// A last argument of -1 leaves displayIndex out, whereas 0 is written. Positions outside 0 to 1
// pass through unclamped: (100 - 400 / 3) / 200 gives about -0.1667.
TEST(InputMessagesTest, GoldenLines) {
  const struct {
    nlohmann::json message;
    const char* text;
  } cases[] = {
      {keyMessage(true, 67, "KeyC", {.ctrl = true}),
       R"({"altKey":false,"code":"KeyC","ctrlKey":true,"keyCode":67,"metaKey":false,"shiftKey":false,"type":"keydown"})"},
      {keyMessage(false, 0, "ControlLeft", {}),
       R"({"altKey":false,"code":"ControlLeft","ctrlKey":false,"keyCode":0,"metaKey":false,"shiftKey":false,"type":"keyup"})"},
      {mouseMoveMessage(400.0f / 800.0f, (100.0 - 400.0 / 3.0) / 200.0, 1920, 1080, -1),
       R"({"normalX":0.5,"normalY":-0.16666666666666666,"screenHeight":1080,"screenWidth":1920,"type":"mousemove"})"},
      {mouseButtonMessage(true, 2, 0.25, 0.75, -1),
       R"({"button":2,"normalX":0.25,"normalY":0.75,"type":"mousedown"})"},
      {mouseButtonMessage(false, 0, 1.5, -0.5, 1),
       R"({"button":0,"displayIndex":1,"normalX":1.5,"normalY":-0.5,"type":"mouseup"})"},
      {scrollMessage(0.0, -120.0, 0.5, 0.5, 0),
       R"({"deltaX":0.0,"deltaY":-120.0,"displayIndex":0,"normalX":0.5,"normalY":0.5,"type":"scroll"})"},
      {specialKeyMessage("ctrl-alt-del"), R"({"key":"ctrl-alt-del","type":"special-key"})"},
      {textInputMessage("\xE2\x82\xAC"), "{\"text\":\"\xE2\x82\xAC\",\"type\":\"text-input\"}"},
      {blockInputMessage(true), R"({"enable":true,"type":"block-input"})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.message.dump(), c.text);
  }
}

}  // namespace
}  // namespace quendix::viewer
