#pragma once

#include <boost/asio/ip/address.hpp>
#include <string>

namespace quendix::signal {

// The network an address belongs to, as the caps count them: /24 for IPv4 (and IPv4-mapped
// IPv6), /64 for IPv6. One party with many addresses usually holds them in one such network.
// Text that is not an address stands for itself.
inline std::string networkPrefix(const std::string& address) {
  boost::system::error_code ec;
  boost::asio::ip::address parsed = boost::asio::ip::make_address(address, ec);
  if (ec) return address;
  if (parsed.is_v6() && parsed.to_v6().is_v4_mapped()) {
    parsed = boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, parsed.to_v6());
  }
  if (parsed.is_v4()) {
    auto bytes = parsed.to_v4().to_bytes();
    bytes[3] = 0;
    return boost::asio::ip::address_v4(bytes).to_string() + "/24";
  }
  auto bytes = parsed.to_v6().to_bytes();
  for (size_t i = 8; i < bytes.size(); ++i) bytes[i] = 0;
  return boost::asio::ip::address_v6(bytes).to_string() + "/64";
}

// The wider network the caps count as well: /16 for IPv4 (and IPv4-mapped IPv6), /48 for IPv6,
// the blocks one site or one provider's customer is usually given. Text that is not an address
// stands for itself.
inline std::string widePrefix(const std::string& address) {
  boost::system::error_code ec;
  boost::asio::ip::address parsed = boost::asio::ip::make_address(address, ec);
  if (ec) return address;
  if (parsed.is_v6() && parsed.to_v6().is_v4_mapped()) {
    parsed = boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, parsed.to_v6());
  }
  if (parsed.is_v4()) {
    auto bytes = parsed.to_v4().to_bytes();
    bytes[2] = 0;
    bytes[3] = 0;
    return boost::asio::ip::address_v4(bytes).to_string() + "/16";
  }
  auto bytes = parsed.to_v6().to_bytes();
  for (size_t i = 6; i < bytes.size(); ++i) bytes[i] = 0;
  return boost::asio::ip::address_v6(bytes).to_string() + "/48";
}

}  // namespace quendix::signal
