# The main window's dialogs and texts as a user meets them: the first click on Accept, both
# languages for every text, icon glyphs at their intended size.
quendix_add_test(ApprovalClickTest LABEL app LABELS controls
                 SOURCES app/ApprovalClickTest.cpp
                 LIBS quendix_app quendix_platform_fake PkgConfig::XCB)
# Both languages for every text, the language switch, and icon glyph sizes.
quendix_add_test(UiTextsTest LABEL ui LABELS controls SOURCES ui/UiTextsTest.cpp
                 LIBS quendix_ui quendix_platform_fake)
# What the window says while things happen: the host status line across the language switch,
# the updater's errors, the advertisement lock against the time-out, the connect countdown at
# the password prompt, the Session Log's durations, the display name sent.
quendix_add_test(UiStatesTest LABEL ui LABELS controls SOURCES ui/UiStatesTest.cpp
                 LIBS quendix_ui quendix_platform_fake)
# Typed settings are kept however a field is left: a click, Return, Tab, the sidebar, a page
# switch, the window closing.
quendix_add_test(FieldCommitTest LABEL ui LABELS controls SOURCES ui/FieldCommitTest.cpp
                 LIBS quendix_ui quendix_platform_fake)
# The Settings, Identity and Recent pages say what is true: a server left as it was announces
# nothing, Escape closes a list, a file that is no picture is refused in words, a partner nobody
# reported on is not drawn offline, the folder picker starts at the folder set, the picture
# picker where the last picture came from, Auto-Record without a folder says nothing is recorded.
quendix_add_test(SettingsTruthTest LABEL ui LABELS controls SOURCES ui/SettingsTruthTest.cpp
                 LIBS quendix_ui quendix_platform_fake)
