# The UIRenderer: frame, chrome, widgets, input, state operations, Dashboard, Connecting dialog.
list(APPEND QX_SOURCES Autostart.cpp ConnectingDialog.cpp Chrome.cpp DashboardPage.cpp Pictures.cpp Texts.cpp Utf8Text.cpp
     UIRenderer.cpp UIRendererInput.cpp UIRendererState.cpp Widgets.cpp)
