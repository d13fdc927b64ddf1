#pragma once

namespace quendix::platform::gui::test {

// Sends a client message to a window id no client of the server owns, on a connection of its
// own, and waits for the server's answer (an X error). False when no display opens.
bool sendToAGoneWindow();

}  // namespace quendix::platform::gui::test
