# Problem reports: content, upload on background tasks, the host controls' hooks.
list(APPEND QX_SOURCES
  DiagnosticContext.cpp
  DiagnosticPrompt.cpp
  DiagnosticPromptView.cpp
  DiagnosticReport.cpp
  DiagnosticUpload.cpp
  HostHooks.cpp
)
