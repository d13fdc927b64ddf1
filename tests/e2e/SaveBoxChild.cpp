// A viewer with complete received files waiting for "Save Received File": the program's own
// save box, stop-signal handling and loop, with two pushed files. Prints "ASKING" once the first
// is asked about and the second waits behind it; a stop signal then ends the run as it ends the
// viewer's.
#include <cstdio>
#include <memory>
#include <string>

#include "app/FilePicker.h"
#include "app/FileTransferWindow.h"
#include "app/ProcessEntry.h"
#include "channels/ReceivedFile.h"
#include "platform/StopSignals.h"
#include "platform/gui/EventLoop.h"

using namespace quendix;

namespace {

std::shared_ptr<channels::ReceivedFile> completeFile(const std::string& name) {
  std::shared_ptr<channels::ReceivedFile> file =
      channels::ReceivedFile::create(channels::ReceivedFile::defaultFolder());
  const std::string text = "the contents of " + name;
  if (!file || !file->append({reinterpret_cast<const uint8_t*>(text.data()), text.size()}) ||
      !file->markComplete(name)) {
    return nullptr;
  }
  return file;
}

}  // namespace

int main() {
  app::startLogging();
  std::string error;
  std::unique_ptr<platform::gui::EventLoop> loop = platform::gui::EventLoop::create(&error);
  if (!loop) {
    std::fprintf(stderr, "no display: %s\n", error.c_str());
    return 3;
  }
  auto stop =
      platform::StopSignalWatcher::install([poster = loop->poster(), raw = loop.get()](int) {
        (void)poster.post([raw] { raw->quit(0); });
      });
  if (!stop) return 4;
  app::ReceivedFileSaver saver(
      [&loop](const std::string& title, const std::string& name, const std::string& folder) {
        return app::runFilePicker(*loop, app::savePickerOptions(title, name, folder, true));
      });
  auto first = completeFile("first.txt");
  auto second = completeFile("second.txt");
  if (!first || !second) return 5;
  // The first opens the save box; the second arrives while it is open and waits its turn.
  (void)loop->post([&] { saver.save(1, "", "first.txt", std::move(first)); });
  (void)loop->post([&] {
    saver.save(1, "", "second.txt", std::move(second));
    std::printf("ASKING %zu\n", saver.waiting());
    std::fflush(stdout);
  });
  const int code = loop->run();
  stop.reset();
  return code;
}
