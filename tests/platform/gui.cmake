quendix_add_test(GuiTest LABEL platform SOURCES platform/GuiTest.cpp platform/XErrorProbe.cpp
                 LIBS quendix_platform quendix_platform_fake PkgConfig::QX_X11)
quendix_add_test(CrashHandlerTest LABEL platform SOURCES platform/CrashHandlerTest.cpp
                 LIBS quendix_platform)
quendix_add_test(KeyTranslatorTest LABEL platform SOURCES platform/KeyTranslatorTest.cpp
                 LIBS quendix_platform PkgConfig::SDL2)
quendix_add_test(VideoPresenterTest LABEL platform SOURCES platform/VideoPresenterTest.cpp
                 LIBS quendix_platform quendix_platform_fake PkgConfig::XCB)
quendix_add_test(WindowInputTest LABEL platform SOURCES platform/WindowInputTest.cpp
                 LIBS quendix_platform PkgConfig::XCB PkgConfig::SDL2)
# --- file picker
# The nested loop of modal windows: tasks, timers and quit inside runUntil, the modal window's
# hold on other windows' input.
quendix_add_test(NestedLoopTest LABEL platform SOURCES platform/NestedLoopTest.cpp
                 LIBS quendix_platform quendix_platform_fake)
# --- end file picker
# Windows under a real window manager (openbox on a private Xvfb): the minimum size given to
# the manager, the place kept across full screen.
quendix_add_test(WindowManagerTest LABEL platform LABELS controls
                 SOURCES platform/WindowManagerTest.cpp
                 LIBS quendix_platform PkgConfig::XCB)
# The session menu's submenus under a real pointer: kept open while the pointer heads for them.
quendix_add_test(MenuAimTest LABEL platform LABELS controls SOURCES platform/MenuAimTest.cpp
                 LIBS quendix_platform quendix_platform_fake)
