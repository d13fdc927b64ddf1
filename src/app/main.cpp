#include "app/ProcessEntry.h"
#include "foundation/Logger.h"
#include "platform/Env.h"

int main() {
  int exitCode = quendix::app::runProcessEntry(quendix::platform::systemEnv());
  // The Logger is never destroyed (threads that outlive main may still log), so its queued
  // lines are written and its file closed here.
  quendix::Logger::instance().shutdown();
  return exitCode;
}
