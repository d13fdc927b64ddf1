/*
 * Binds the host controls' callbacks to the updater and to the problem report. A report runs from
 * the prompt's answer, through a snapshot of the UI's facts, into a diagnostic job whose outcome
 * comes back as a notice. The closures copy the wiring but hold the updater and the task runner by
 * raw pointer, so both must outlive their use.
 */
#include "app/HostHooks.h"

#include <optional>

#include "app/Updater.h"
#include "ui/UIRenderer.h"

namespace quendix::app {
namespace {

void runReport(const ReportWiring& reports, const char* role, const char* source, std::string text,
               bool english, const DiagContext& context) {
  if (reports.tasks == nullptr) return;
  DiagnosticReportJob job;
  job.role = role;
  job.source = source;
  job.message = std::move(text);
  job.english = english;
  job.context = context;
  // Copied because the outcome callback may run after this call has returned, when `reports` can
  // no longer be relied on.
  auto show = reports.showNotice;
  startDiagnosticReport(
      *reports.tasks, std::move(job), reports.post,
      [show](const DiagnosticOutcome& outcome) {
        if (show) show(diagnosticNotice(outcome.ok, outcome.english, outcome.error));
      },
      reports.upload);
}

}  // namespace

void updateButtonPressed(Updater& updater) {
  if (updater.state() == UpdaterState::Available) {
    updater.startDownload();
  } else {
    updater.checkForUpdates();
  }
}

HostControls::Hooks makeHostControlHooks(Updater* updater, std::function<ui::UIRenderer*()> ui,
                                         ReportWiring reports) {
  HostControls::Hooks hooks;
  if (updater != nullptr) {
    hooks.setBetaChannel = [updater](bool beta) { updater->setBetaChannel(beta); };
    hooks.updateButton = [updater] { updateButtonPressed(*updater); };
  }
  hooks.reportProblem = [ui, reports] {
    if (!reports.prompt) return;
    const ui::UIRenderer* renderer = ui ? ui() : nullptr;
    // The language is fixed when the prompt opens, so the job keeps it even if the user switches
    // before answering.
    const bool english = renderer == nullptr || renderer->english != 0;
    reports.prompt(english, [ui, reports, english](std::optional<std::string> text) {
      if (!text) return;
      // The facts of the moment the user answered, taken on the GUI thread.
      const DiagContext context = diagContextFromUi(ui ? ui() : nullptr);
      runReport(reports, "host", "manual_host", std::move(*text), english, context);
    });
  };
  return hooks;
}

}  // namespace quendix::app
