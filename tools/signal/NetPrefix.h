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

// The prefix of `address` that keeps `v4Bits` of an IPv4 (or IPv4-mapped) address, `v6Bits` of
// an IPv6 one, as "address/bits". Text that is not an address stands for itself.
inline std::string prefixOf(const std::string& address, int v4Bits, int v6Bits) {
  boost::system::error_code ec;
  boost::asio::ip::address parsed = boost::asio::ip::make_address(address, ec);
  if (ec) return address;
  if (parsed.is_v6() && parsed.to_v6().is_v4_mapped()) {
    parsed = boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, parsed.to_v6());
  }
  auto keep = [](auto bytes, int bits) {
    for (size_t i = 0; i < bytes.size(); ++i) {
      const int left = bits - static_cast<int>(i) * 8;
      if (left <= 0) {
        bytes[i] = 0;
      } else if (left < 8) {
        bytes[i] = static_cast<unsigned char>(bytes[i] & (0xFF << (8 - left)));
      }
    }
    return bytes;
  };
  if (parsed.is_v4()) {
    return boost::asio::ip::address_v4(keep(parsed.to_v4().to_bytes(), v4Bits)).to_string() + "/" +
           std::to_string(v4Bits);
  }
  return boost::asio::ip::address_v6(keep(parsed.to_v6().to_bytes(), v6Bits)).to_string() + "/" +
         std::to_string(v6Bits);
}

// The two networks that sessions and connections that have not logged in are counted by: the
// site (/24, /48) and the block it lies in (/16, /32). An IPv6 site usually holds many /64s.
inline std::string siteOf(const std::string& address) { return prefixOf(address, 24, 48); }
inline std::string blockOf(const std::string& address) { return prefixOf(address, 16, 32); }

}  // namespace quendix::signal
