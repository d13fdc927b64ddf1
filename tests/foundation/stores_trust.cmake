# Stored data and the logger against outside input: members of newer versions, fractional
# durations and records past the cap kept, the temporaries of a killed save removed; control
# characters escaped in log lines.
quendix_add_test(StoresTrustTest LABEL foundation LABELS trust
                 SOURCES foundation/StoresTrustTest.cpp
                 LIBS quendix_foundation quendix_platform_fake)
quendix_add_test(LoggerTrustTest LABEL foundation LABELS trust
                 SOURCES foundation/LoggerTrustTest.cpp
                 LIBS quendix_foundation quendix_platform_fake)
# The updater's launch against a same-user process that swaps the verified installer, and
# against installers the elevation helper could not start: the real launcher with a stand-in
# for the helper (tests/app/app.cmake builds it), against the loopback server.
quendix_add_test(UpdaterTrustTest LABEL app LABELS trust
                 SOURCES app/UpdaterTrustTest.cpp
                 LIBS quendix_app quendix_http_test_server OpenSSL::Crypto)
target_compile_definitions(UpdaterTrustTest PRIVATE
  "QX_ELEVATOR_STAND_IN=\"$<TARGET_FILE:qx-elevator-stand-in>\""
  "QX_INSTALLER_STAND_IN=\"$<TARGET_FILE:qx-installer-stand-in>\"")
add_dependencies(UpdaterTrustTest qx-elevator-stand-in qx-installer-stand-in)
# The unattended password's minimum strength, and the settings that refuse to store a weak one.
quendix_add_test(PasswordStrengthTest LABEL foundation LABELS trust
                 SOURCES foundation/PasswordStrengthTest.cpp
                 LIBS quendix_foundation quendix_platform_fake)
# The unattended password check while the system's dictionary is missing.
quendix_add_test(PasswordDictionaryTrustTest LABEL foundation LABELS trust
                 SOURCES foundation/PasswordDictionaryTrustTest.cpp
                 LIBS quendix_foundation)
