#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace quendix::test {

// A minimal HTTP CONNECT proxy on 127.0.0.1 (port 0) with its own io thread: it answers
// "200 Connection Established" and pipes bytes both ways. Tests read the CONNECT targets and
// can cut every tunnel at once to simulate a network loss.
class ConnectProxy {
 public:
  ConnectProxy();
  ~ConnectProxy();
  uint16_t port() const;
  std::vector<std::string> targets() const;  // "host:port" of each CONNECT, in order
  void dropAll();

 private:
  class Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace quendix::test
