#include "foundation/ServerTransport.h"

#include <cctype>
#include <cstdio>

#include "foundation/Numeric.h"
#include "platform/Env.h"

namespace quendix {

namespace {

std::string lowered(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Loopback, private, link-local and unique-local address literals and "localhost".
bool isLocalAddressLiteral(const std::string& h) {
  if (h == "localhost" || h == "::1") return true;
  if (h.find(':') != std::string::npos) {
    return h.rfind("fc", 0) == 0 || h.rfind("fd", 0) == 0 || h.rfind("fe80:", 0) == 0;
  }
  int a = 0, b = 0, c = 0, d = 0;
  char tail = 0;
  if (std::sscanf(h.c_str(), "%d.%d.%d.%d%c", &a, &b, &c, &d, &tail) != 4) return false;
  if (a < 0 || a > 255 || b < 0 || b > 255 || c < 0 || c > 255 || d < 0 || d > 255) return false;
  return a == 127 || a == 10 || (a == 172 && b >= 16 && b <= 31) || (a == 192 && b == 168) ||
         (a == 169 && b == 254);
}

}  // namespace

bool isLocalServerHost(std::string_view host) {
  std::string h = lowered(host);
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  if (!h.empty() && h.back() == '.') h.pop_back();
  if (h.empty()) return false;
  if (isLocalAddressLiteral(h)) return true;
  const bool literal =
      h.find(':') != std::string::npos || h.find_first_not_of("0123456789.") == std::string::npos;
  if (literal) return false;
  if (h.size() > 6 && h.compare(h.size() - 6, 6, ".local") == 0) return true;
  return h.find('.') == std::string::npos;  // a single-label name: the local network's
}

bool serverNeedsTls(std::string_view host, std::string_view port, bool plainAllowed) {
  if (port == "443") return true;
  return !plainAllowed && !isLocalServerHost(host);
}

bool plainServerOptIn() {
  return envFlagOn(platform::systemEnv().get("QUENDIX_SIGNALING_ALLOW_PLAIN"));
}

}  // namespace quendix
