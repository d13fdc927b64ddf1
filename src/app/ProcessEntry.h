#pragma once

#include "platform/Env.h"

namespace quendix::app {

struct WindowOrigin {
  int x = 0;
  int y = 0;
};

// The origin that centres a window on a screen, each half truncated toward zero; negative
// when the window is larger than the screen (screen width 800 gives x = -100).
[[nodiscard]] WindowOrigin centredOrigin(int screenWidth, int screenHeight, int windowWidth,
                                         int windowHeight);

// Start-up's logging steps: the Logger's level from the stored settings, its environment,
// its folder and "quendix.log" (created whatever the level) and, in asynchronous mode, its
// writer thread. Main thread.
void startLogging();

// Crash lines go to the Logger's open file from now on. Main thread.
[[nodiscard]] bool installCrashLogging();

// Whether this machine can capture its screen: here, whether the X display can be opened.
// Stands in until host capture answers the question itself.
[[nodiscard]] bool CaptureIsAvailable();

// Set once during start-up, before any worker thread exists; false until then.
[[nodiscard]] bool captureAvailable();

// The whole run of the program on its main (GUI) thread: start-up, the message loop and the
// shutdown. Returns the process exit code: 1 when the main window cannot be created, else the
// code the loop ended with. The Logger is left running; main() shuts it down.
// QUENDIX_TEST_REFUSE_MAIN_WINDOW=1 in `env` makes the main window refuse its creation (for
// tests of that path).
[[nodiscard]] int runProcessEntry(const platform::Env& env);

}  // namespace quendix::app
