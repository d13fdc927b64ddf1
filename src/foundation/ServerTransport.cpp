#include "foundation/ServerTransport.h"

#include <netdb.h>
#include <sys/socket.h>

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

// A name counts as local only when it resolves and every address it resolves to is local: a
// single-label or ".local" name may still be answered with a public address (a search domain,
// a resolver that answers every name), and what crosses a plain link then leaves the site.
bool resolvesOnlyToLocal(const std::string& name) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  if (::getaddrinfo(name.c_str(), nullptr, &hints, &list) != 0 || list == nullptr) return false;
  bool any = false;
  bool allLocal = true;
  for (const addrinfo* a = list; a != nullptr && allLocal; a = a->ai_next) {
    char text[NI_MAXHOST] = {};
    if (::getnameinfo(a->ai_addr, a->ai_addrlen, text, sizeof text, nullptr, 0, NI_NUMERICHOST) !=
        0) {
      allLocal = false;
      break;
    }
    any = true;
    std::string address = lowered(text);
    if (const size_t zone = address.find('%'); zone != std::string::npos) address.resize(zone);
    allLocal = isLocalAddressLiteral(address);
  }
  ::freeaddrinfo(list);
  return any && allLocal;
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
  const bool localName = (h.size() > 6 && h.compare(h.size() - 6, 6, ".local") == 0) ||
                         h.find('.') == std::string::npos;  // single-label: the network's own
  return localName && resolvesOnlyToLocal(h);
}

bool serverNeedsTls(std::string_view host, std::string_view port, bool plainAllowed) {
  if (port == "443") return true;
  return !plainAllowed && !isLocalServerHost(host);
}

}  // namespace quendix
