// Which servers are reached only over TLS: everything beyond this machine and its network, and
// port 443 always; plain elsewhere only on the user's opt-in.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "TempDir.h"
#include "foundation/ServerTransport.h"

namespace quendix {
namespace {

TEST(ServerTransportTrustTest, OnlyThisMachineAndItsNetworkMayBePlain) {
  struct Case {
    const char* host;
    bool local;
  };
  const std::vector<Case> cases = {
      {"127.0.0.1", true},
      {"127.8.9.10", true},
      {"localhost", true},
      {"LOCALHOST.", true},
      {"::1", true},
      {"[::1]", true},
      {"10.1.2.3", true},
      {"172.16.0.1", true},
      {"172.31.255.254", true},
      {"192.168.1.20", true},
      {"169.254.3.4", true},
      {"fd00::5", true},
      {"[fe80::1]", true},
      // Names that resolve nowhere are not known to stay on the site.
      {"qx-unresolvable-printer.local", false},
      {"qx-unresolvable-signal", false},
      {"203.0.113.5", false},
      {"172.32.0.1", false},
      {"8.8.8.8", false},
      {"2001:db8::1", false},
      {"[2001:db8::1]", false},
      {"signal.example.com", false},
      {"127.0.0.1.evil.example", false},
      {"192.168.1.300", false},
      {"", false},
      {"fdexample.com", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    EXPECT_EQ(isLocalServerHost(c.host), c.local);
    // Beyond the network: TLS unless the user opted into plain; 443 always TLS.
    EXPECT_EQ(serverNeedsTls(c.host, "8080", false), !c.local);
    EXPECT_FALSE(serverNeedsTls(c.host, "8080", true));
    EXPECT_TRUE(serverNeedsTls(c.host, "443", true));
  }
}

// ".local" and single-label names are local by the addresses they resolve to, not by their
// shape: one that a search domain or a catch-all resolver answers with a public address is not.
// The names come from a hosts file of the test's own, bound over /etc/hosts in a child's mount
// namespace.
TEST(ServerTransportTrustTest, LocalLookingNamesAreJudgedByTheirAddresses) {
  quendix::test::TempDir dir;
  const std::string hosts = dir.path() + "/hosts";
  std::ofstream(hosts) << "127.0.0.1 localhost\n"
                       << "192.168.1.9 printer.local\n"
                       << "10.0.0.2 signal\n"
                       << "fd00::7 lanbox\n"
                       << "203.0.113.5 public.local\n"
                       << "8.8.8.8 search-domain-catch\n"
                       << "10.0.0.3 mixed\n"
                       << "203.0.113.9 mixed\n";
  struct Case {
    const char* host;
    bool local;
  };
  const std::vector<Case> cases = {
      {"printer.local", true},        {"signal", true}, {"lanbox", true}, {"public.local", false},
      {"search-domain-catch", false}, {"mixed", false},
  };
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (::unshare(CLONE_NEWNS) != 0 ||
        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount(hosts.c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr) != 0) {
      ::_exit(77);
    }
    int wrong = 0;
    for (const Case& c : cases) {
      if (isLocalServerHost(c.host) != c.local) wrong |= 1 << (&c - cases.data());
    }
    ::_exit(wrong);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "no mount namespace for a hosts file";
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].host);
    EXPECT_EQ((WEXITSTATUS(status) >> i) & 1, 0)
        << "judged " << (cases[i].local ? "public" : "local");
  }
}

}  // namespace
}  // namespace quendix
