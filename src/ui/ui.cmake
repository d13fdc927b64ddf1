# The UIRenderer: frame, chrome, widgets, input, state operations, Dashboard, Connecting dialog.
list(APPEND QX_SOURCES Autostart.cpp ConnectingDialog.cpp Chrome.cpp DashboardPage.cpp Pictures.cpp Texts.cpp Utf8Text.cpp
     UIRenderer.cpp UIRendererInput.cpp UIRendererState.cpp Widgets.cpp)
# The pages and dialogs beyond the Dashboard.
list(APPEND QX_SOURCES
     AboutPage.cpp
     AccountPage.cpp
     AddressBookPage.cpp
     DeviceDialog.cpp
     Dropdowns.cpp
     IdentityPage.cpp
     PageWidgets.cpp
     RecentPage.cpp
     SecurityPage.cpp
     SessionLogPage.cpp
     SettingsPage.cpp
     TimeText.cpp
     UpdatesPage.cpp)
