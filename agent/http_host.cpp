/*
 * Decides whether a Host header value is one the board answers to. A bracketed value is settled
 * first, since the colons inside it separate no port; any other value loses its port, is brought
 * to one spelling and then passes on the first form that fits. The own name comes from the caller,
 * and boardHostName reads it anew on each call.
 */
#include "http_host.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <unistd.h>

#include <climits>

#include "util/text.hpp"

namespace {

// True for empty text too, so "board:" counts as having no port.
bool allDigits(std::string_view s) {
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

bool isIPv4Literal(std::string_view s) {
  const std::string text(s);
  in_addr a{};
  return ::inet_pton(AF_INET, text.c_str(), &a) == 1;
}

// "[2001:db8::1]" or "[fe80::1%25eth0]"; the zone plays no part in the name.
bool isBracketedIPv6(std::string_view s) {
  if (s.size() < 2 || s.front() != '[' || s.back() != ']') return false;
  std::string inner(s.substr(1, s.size() - 2));
  inner = inner.substr(0, inner.find('%'));
  in6_addr a{};
  return ::inet_pton(AF_INET6, inner.c_str(), &a) == 1;
}

// One trailing dot off, letter case folded: "Board.Local." is "board.local".
std::string canonicalName(std::string_view name) {
  if (name.ends_with('.')) name.remove_suffix(1);
  std::string out(name);
  for (char& c : out) c = asciiLower(c);
  return out;
}

}  // namespace

bool hostNamesBoard(std::string_view host, std::string_view ownName) {
  std::string_view name = host;
  if (host.starts_with('[')) {
    const std::size_t close = host.find(']');
    if (close == std::string_view::npos) return false;
    const std::string_view rest = host.substr(close + 1);
    if (!rest.empty() && (rest.front() != ':' || !allDigits(rest.substr(1)))) return false;
    return isBracketedIPv6(host.substr(0, close + 1));
  }
  if (const std::size_t colon = name.rfind(':'); colon != std::string_view::npos) {
    if (!allDigits(name.substr(colon + 1))) return false;
    name = name.substr(0, colon);
  }
  const std::string canonical = canonicalName(name);
  if (canonical.empty()) return false;
  if (canonical.find('.') == std::string::npos) return true;  // also "localhost"
  if (isIPv4Literal(canonical)) return true;
  // The size test asks for something before the suffix: ".local" alone is 6 characters and does
  // not pass here.
  if (canonical.ends_with(".local") && canonical.size() > 6) return true;
  return !ownName.empty() && canonical == canonicalName(ownName);
}

std::string boardHostName() {
  // Zero-filled and one byte longer than the length passed, so the text stays terminated even if
  // the name is cut.
  char name[HOST_NAME_MAX + 1] = {};
  if (::gethostname(name, sizeof name - 1) != 0) return {};
  return name;
}
