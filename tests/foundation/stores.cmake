# The settings, history, address book and identity stores, protected settings and helpers.
foreach(name HelpersTest ProtectedSettingsTest AppSettingsTest ConnectionHistoryTest
             AddressBookTest DeviceIdentityTest)
  quendix_add_test(${name} LABEL foundation SOURCES foundation/${name}.cpp
                   LIBS quendix_foundation quendix_platform_fake)
endforeach()
