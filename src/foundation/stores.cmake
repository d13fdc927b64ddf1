# Settings, connection history, address book, device identity, protected settings, the
# unattended password strength, helpers.
list(APPEND QX_SOURCES AddressBook.cpp AppSettings.cpp ConnectionHistory.cpp DeviceIdentity.cpp
     IpWhitelist.cpp
     Helpers.cpp PasswordStrength.cpp ProtectedSettings.cpp SettingsData.cpp StoreFile.cpp)
list(APPEND QX_PUBLIC_LIBS nlohmann_json::nlohmann_json)
