# The host's refusal to block its input or blank its screen reaches the Remote menu.
quendix_add_test(HostRefusalTest LABEL viewer_windows LABELS controls
                 SOURCES viewer_windows/HostRefusalTest.cpp
                 LIBS quendix_viewer_windows quendix_ui quendix_platform_fake
                      nlohmann_json::nlohmann_json)
# Refusal notes that hold only while the refusal does, and one per refused request.
quendix_add_test(RefusalNoteTest LABEL viewer_windows LABELS controls
                 SOURCES viewer_windows/RefusalNoteTest.cpp
                 LIBS quendix_viewer_windows quendix_ui quendix_platform_fake
                      nlohmann_json::nlohmann_json)
