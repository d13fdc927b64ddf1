# The main display's presentation and its present bookkeeping against the fake presenter.
quendix_add_test(PresentationTest LABEL viewer_windows
  SOURCES viewer_windows/PresentationTest.cpp
  LIBS quendix_viewer_windows quendix_platform_fake)
