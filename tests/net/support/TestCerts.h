#pragma once

#include <string>

namespace quendix::test {

// A private CA and two server certificates signed by it, written as PEM files into a fresh
// temporary folder (removed on destruction): one for "localhost" and 127.0.0.1, one for
// another host name only.
class TestCerts {
 public:
  TestCerts();
  ~TestCerts();
  TestCerts(const TestCerts&) = delete;
  TestCerts& operator=(const TestCerts&) = delete;

  bool ok() const { return ok_; }
  const std::string& caFile() const { return caFile_; }
  const std::string& serverCert() const { return serverCert_; }
  const std::string& serverKey() const { return serverKey_; }
  const std::string& wrongHostCert() const { return wrongCert_; }
  const std::string& wrongHostKey() const { return wrongKey_; }

 private:
  std::string dir_;
  std::string caFile_, serverCert_, serverKey_, wrongCert_, wrongKey_;
  bool ok_ = false;
};

}  // namespace quendix::test
