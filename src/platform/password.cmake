# The system's password checker: libpwquality with the cracklib dictionary.
pkg_check_modules(PWQUALITY REQUIRED IMPORTED_TARGET pwquality)
list(APPEND QX_SOURCES PasswordQualityPwquality.cpp)
list(APPEND QX_PRIVATE_LIBS PkgConfig::PWQUALITY)
