# The main window's dialogs and texts as a user meets them: the first click on Accept, both
# languages for every text, icon glyphs at their intended size.
quendix_add_test(ApprovalClickTest LABEL app LABELS controls
                 SOURCES app/ApprovalClickTest.cpp
                 LIBS quendix_app quendix_platform_fake PkgConfig::XCB)
# Both languages for every text, the language switch, and icon glyph sizes.
quendix_add_test(UiTextsTest LABEL ui LABELS controls SOURCES ui/UiTextsTest.cpp
                 LIBS quendix_ui quendix_platform_fake)
