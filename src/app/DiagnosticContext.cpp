/*
 * Fills a report's connection facts from either of two sources: the UI's session summary or a
 * viewer's controller. Both copy a number only when it is positive, so an unknown value keeps the
 * default of DiagContext instead of appearing as a measured zero.
 */
#include "app/DiagnosticReport.h"
#include "ui/UIRenderer.h"
#include "viewer/ViewerController.h"

// The connection facts of a report, read on the GUI thread from the window that asked.
namespace quendix::app {

DiagContext diagContextFromUi(const ui::UIRenderer* ui) {
  DiagContext context;
  if (ui == nullptr) return context;
  const ui::SessionSummary summary = ui->sessionSummary();
  // Without a session even the route stays at its default; "Direct" is filled in only for a
  // session whose route is empty.
  if (!summary.hasSession) return context;
  context.route = summary.route.empty() ? "Direct" : summary.route;
  if (summary.profileTier > 0) context.profileTier = summary.profileTier;
  if (summary.mbps > 0.0) context.bitrateMbps = summary.mbps;
  if (summary.rttMs > 0) context.rttMs = static_cast<double>(summary.rttMs);
  return context;
}

DiagContext diagContextFromViewer(const ViewerConnectionFacts& facts) {
  DiagContext context;
  context.route = facts.relayRoute ? "Relay" : "Direct";
  if (facts.profileTier > 0) context.profileTier = facts.profileTier;
  // Dividing by 1000.0 keeps the fraction: 2500 kbps becomes 2.5 Mbps.
  const double mbps = facts.profileKbps / 1000.0;
  if (mbps > 0.0) context.bitrateMbps = mbps;
  if (facts.profileRttMs > 0) context.rttMs = static_cast<double>(facts.profileRttMs);
  return context;
}

// Only gathers the values; the overload taking plain facts applies the rules and needs no live
// controller.
DiagContext diagContextFromViewer(viewer::ViewerController* controller) {
  if (controller == nullptr) return {};
  const viewer::ControlMessageHandler& messages = controller->controlMessages();
  ViewerConnectionFacts facts;
  facts.relayRoute = controller->relayRoute();
  facts.profileTier = messages.profileTier();
  facts.profileKbps = messages.profileKbps();
  facts.profileRttMs = messages.profileRttMs();
  return diagContextFromViewer(facts);
}

}  // namespace quendix::app
