#pragma once
// The bodies of the host controls' hooks: the Updates page's button and the beta channel go
// to the Updater, the settings page's problem report to the prompt and the report upload.
// GUI thread.
#include <functional>
#include <optional>
#include <string>

#include "app/DiagnosticUpload.h"
#include "app/HostControls.h"

namespace quendix::viewer {
class ViewerController;
}

namespace quendix::app {

class Updater;

// Asks the user for the problem text; `answer` runs on the GUI thread with the text, or
// with nothing when the user cancelled.
using ProblemPrompt =
    std::function<void(bool english, std::function<void(std::optional<std::string>)> answer)>;

struct ReportWiring {
  BackgroundTasks* tasks = nullptr;
  // Hands a task to the GUI thread (the loop's poster).
  std::function<bool(std::function<void()>)> post;
  ProblemPrompt prompt;
  // Shows the result box (GUI thread).
  std::function<void(const ReportNotice&)> showNotice;
  DiagnosticUploadConfig upload;
};

HostControls::Hooks makeHostControlHooks(Updater* updater, std::function<ui::UIRenderer*()> ui,
                                         ReportWiring reports);

// The update button: downloads an offered update, else checks.
void updateButtonPressed(Updater& updater);

}  // namespace quendix::app
