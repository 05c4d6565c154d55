/*
 * Turns socket and text addresses into one IPAddress form, and judges a sender by address and by
 * headers. ipAddressOf yields both sides of the network check, the peer and the interface list
 * that boardInterfaceAddresses reads from the system at each call; isOnBoardNetwork compares them
 * under each netmask. crossSiteMark works apart from that, reducing Origin and Host to pairs of
 * host and port. Nothing is kept between calls.
 */
#include "http_sender.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <algorithm>
#include <charconv>
#include <cstring>

#include "util/text.hpp"

namespace {

IPAddress fromV4(const in_addr& a) {
  IPAddress out;
  std::memcpy(out.bytes.data(), &a, 4);
  return out;
}

IPAddress fromV6(const in6_addr& a) {
  if (IN6_IS_ADDR_V4MAPPED(&a)) {
    IPAddress out;
    std::memcpy(out.bytes.data(), &a.s6_addr[12], 4);
    return out;
  }
  IPAddress out;
  out.v6 = true;
  std::memcpy(out.bytes.data(), &a, 16);
  return out;
}

// fe80::/10: the mask keeps the top two bits of the second byte, so fe80 through febf match.
bool isLinkLocal(const IPAddress& a) { return a.v6 && a.bytes[0] == 0xFE && (a.bytes[1] & 0xC0) == 0x80; }

bool isLoopback(const IPAddress& a) {
  if (!a.v6) return a.bytes[0] == 127;
  static constexpr std::array<std::uint8_t, 16> kOne = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return a.bytes == kOne;
}

bool sameSubnet(const IPAddress& peer, const InterfaceAddress& iface) {
  if (peer.v6 != iface.address.v6 || peer.v6 != iface.netmask.v6) return false;
  const std::size_t n = peer.v6 ? 16 : 4;
  for (std::size_t i = 0; i < n; ++i) {
    if ((peer.bytes[i] & iface.netmask.bytes[i]) != (iface.address.bytes[i] & iface.netmask.bytes[i])) return false;
  }
  return true;
}

// Host and port of an authority: "host", "host:port", "[v6]", "[v6]:port". The host
// in lower case; the port is `defaultPort` when none is given. Nothing if malformed.
std::optional<std::pair<std::string, unsigned>> splitAuthority(std::string_view authority, unsigned defaultPort) {
  std::string_view host = authority;
  std::string_view port;
  if (authority.starts_with('[')) {
    const std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    // The brackets stay part of the host, so both sides of a comparison must carry them.
    host = authority.substr(0, close + 1);
    std::string_view rest = authority.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return std::nullopt;
      port = rest.substr(1);
    }
  } else if (const std::size_t colon = authority.rfind(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  }
  if (host.empty()) return std::nullopt;
  unsigned number = defaultPort;
  // An empty port, as in "host:", keeps the default.
  if (!port.empty()) {
    auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), number);
    // The end check refuses trailing text such as "80x"; the range check is needed because
    // unsigned holds more than a port can.
    if (ec != std::errc{} || end != port.data() + port.size() || number > 65535) return std::nullopt;
  }
  std::string lower(host);
  for (char& c : lower) c = asciiLower(c);
  return std::pair{std::move(lower), number};
}

// The origin's host and port: "http://host[:port]"; nothing for "null", another
// form, or a scheme without a known default port and no port given.
std::optional<std::pair<std::string, unsigned>> originAuthority(std::string_view origin) {
  const std::size_t sep = origin.find("://");
  if (sep == std::string_view::npos) return std::nullopt;
  const std::string_view scheme = origin.substr(0, sep);
  const std::string_view authority = origin.substr(sep + 3);
  if (authority.find_first_of("/?#@") != std::string_view::npos) return std::nullopt;
  // 0 stands for no known port; the check below turns it into a refusal unless the origin names a
  // port itself.
  unsigned defaultPort = 0;
  if (equalsIgnoringAsciiCase(scheme, "http")) defaultPort = 80;
  if (equalsIgnoringAsciiCase(scheme, "https")) defaultPort = 443;
  auto split = splitAuthority(authority, defaultPort);
  if (!split || split->second == 0) return std::nullopt;
  return split;
}

}  // namespace

std::optional<IPAddress> ipAddressOf(const sockaddr* sa) {
  if (!sa) return std::nullopt;
  if (sa->sa_family == AF_INET) return fromV4(reinterpret_cast<const sockaddr_in*>(sa)->sin_addr);
  if (sa->sa_family == AF_INET6) {
    const auto* sa6 = reinterpret_cast<const sockaddr_in6*>(sa);
    IPAddress out = fromV6(sa6->sin6_addr);
    // The scope is kept for link-local addresses only, as they alone are ambiguous without their
    // interface.
    if (isLinkLocal(out)) out.scope = sa6->sin6_scope_id;
    return out;
  }
  return std::nullopt;
}

std::optional<IPAddress> parseIPAddress(std::string_view text) {
  const std::size_t percent = text.find('%');
  const std::string s(text.substr(0, percent));
  in_addr v4{};
  if (percent == std::string_view::npos && ::inet_pton(AF_INET, s.c_str(), &v4) == 1) return fromV4(v4);
  in6_addr v6{};
  if (::inet_pton(AF_INET6, s.c_str(), &v6) != 1) return std::nullopt;
  IPAddress out = fromV6(v6);
  if (percent == std::string_view::npos) return out;
  const std::string_view index = text.substr(percent + 1);
  auto [end, ec] = std::from_chars(index.data(), index.data() + index.size(), out.scope);
  // The zone must be a whole decimal index on a link-local address: "fe80::1%3" gives scope 3,
  // while "fe80::1%eth0" yields nothing.
  if (!isLinkLocal(out) || index.empty() || ec != std::errc{} || end != index.data() + index.size()) {
    return std::nullopt;
  }
  return out;
}

std::string formatIPAddress(const IPAddress& address) {
  char text[INET6_ADDRSTRLEN] = {};
  ::inet_ntop(address.v6 ? AF_INET6 : AF_INET, address.bytes.data(), text, sizeof text);
  // The scope is written as a number, the form parseIPAddress reads back.
  if (address.scope != 0) return fmt::format("{}%{}", text, address.scope);
  return text;
}

std::vector<InterfaceAddress> boardInterfaceAddresses() {
  std::vector<InterfaceAddress> out;
  ifaddrs* list = nullptr;
  // On failure the list is empty, which leaves loopback as the only peer isOnBoardNetwork accepts.
  if (::getifaddrs(&list) != 0) return out;
  for (const ifaddrs* i = list; i; i = i->ifa_next) {
    const auto address = ipAddressOf(i->ifa_addr);
    const auto netmask = ipAddressOf(i->ifa_netmask);
    // Entries without an IPv4 or IPv6 address and netmask, such as link-layer ones, are passed
    // over.
    if (!address || !netmask) continue;
    InterfaceAddress entry{*address, *netmask, (i->ifa_flags & IFF_POINTOPOINT) != 0};
    // glibc gives a link-local address its interface's index; a libc that does not
    // would leave every link-local peer refused.
    if (isLinkLocal(entry.address) && entry.address.scope == 0) entry.address.scope = ::if_nametoindex(i->ifa_name);
    out.push_back(entry);
  }
  ::freeifaddrs(list);
  return out;
}

bool isOnBoardNetwork(const IPAddress& peer, const std::vector<InterfaceAddress>& interfaces) {
  if (isLoopback(peer)) return true;
  return std::any_of(interfaces.begin(), interfaces.end(), [&](const InterfaceAddress& i) {
    // Links share the fe80 prefix, so a subnet match alone does not tell them apart: a peer with
    // scope 3 is not matched by an interface with scope 2, and one without a scope matches none.
    if (isLinkLocal(peer) && (peer.scope == 0 || i.address.scope != peer.scope)) return false;
    return !i.pointToPoint && sameSubnet(peer, i);
  });
}

std::optional<std::string> crossSiteMark(const std::vector<std::pair<std::string, std::string>>& headers) {
  std::optional<std::string_view> host;
  for (const auto& [name, value] : headers) {
    // The first Host is found in a pass of its own, because Origin may come before it in the
    // header order.
    if (!host && equalsIgnoringAsciiCase(name, "Host")) host = value;
  }
  for (const auto& [name, value] : headers) {
    // Other values, such as "same-origin" or "none", are no mark, but an Origin header is still
    // checked.
    if (equalsIgnoringAsciiCase(name, "Sec-Fetch-Site") &&
        (equalsIgnoringAsciiCase(value, "cross-site") || equalsIgnoringAsciiCase(value, "same-site"))) {
      return fmt::format("Sec-Fetch-Site: {}", value);
    }
    if (equalsIgnoringAsciiCase(name, "Origin")) {
      // The endpoint speaks plain http only, so the Host's port defaults to 80.
      const auto origin = originAuthority(value);
      const auto target = host ? splitAuthority(*host, 80) : std::nullopt;
      if (!origin || !target || *origin != *target) return fmt::format("Origin: {}", value);
    }
  }
  return std::nullopt;
}
