// The name the service announces its room under follows the Display Name the user chose.
#include <gtest/gtest.h>

#include "ServiceOptions.h"

namespace quendix::service {
namespace {

TEST(ServiceHostNameTest, DisplayNameModeDecidesTheAnnouncedName) {
  const struct {
    const char* option;
    int mode;
    const char* nickname;
    const char* announced;
  } cases[] = {
      {"", 0, "Desk", "host-1"},  // computer name chosen, a nickname kept aside
      {"", 1, "Desk", "Desk"},   {"", 1, "", "host-1"},
      {"", 2, "Desk", "host-1"},  // no such mode: the computer name, as the Identity page shows
      {"lab", 1, "Desk", "lab"},  // the command line wins
  };
  for (const auto& c : cases) {
    ServiceOptions options;
    options.hostName = c.option;
    SettingsData settings;
    settings.displayNameMode = c.mode;
    settings.nickname = c.nickname;
    EXPECT_EQ(announcedHostName(options, settings, "host-1"), c.announced)
        << "option '" << c.option << "' mode " << c.mode << " nickname '" << c.nickname << "'";
  }
}

}  // namespace
}  // namespace quendix::service
