#pragma once
// Who may use the phone number endpoint: a client on the board's own network (a
// subnet of one of its broadcast interfaces, or loopback), and not a web page of
// another site that a browser on that network happens to show.
#include <sys/socket.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// An IPv4 or IPv6 address. IPv4 sits in the first four bytes; an IPv4-mapped IPv6
// address (::ffff:a.b.c.d) is always held as its IPv4 address. A link-local IPv6
// address (fe80::/10) means something only on one link, so it keeps the index of
// its interface (the socket address's scope id); every other address has scope 0.
struct IPAddress {
  bool v6 = false;
  std::array<std::uint8_t, 16> bytes{};
  std::uint32_t scope = 0;
  bool operator==(const IPAddress&) const = default;
};

// The address of an AF_INET or AF_INET6 socket address; nothing for other families.
std::optional<IPAddress> ipAddressOf(const sockaddr* sa);

// Reads "192.0.2.1", "2001:db8::1", "::ffff:192.0.2.1" or "fe80::1%3" (a link-local
// address with its interface index); nothing for anything else.
std::optional<IPAddress> parseIPAddress(std::string_view text);

// "192.0.2.1", "2001:db8::1", "fe80::1%3".
std::string formatIPAddress(const IPAddress& address);

// One address of one of the board's interfaces.
struct InterfaceAddress {
  IPAddress address;
  IPAddress netmask;
  bool pointToPoint = false;  // IFF_POINTOPOINT: the far end is not the board's network
};

// The board's interface addresses as they are now (getifaddrs); empty if they cannot
// be read, which leaves loopback as the only sender let in.
std::vector<InterfaceAddress> boardInterfaceAddresses();

// True for a loopback address (127.0.0.0/8, ::1) and for an address inside the
// subnet of one of `interfaces` that is not a point-to-point link. A link-local
// peer counts only against the addresses of the interface it came in on: every
// link has the same fe80::/64, a modem's included.
bool isOnBoardNetwork(const IPAddress& peer, const std::vector<InterfaceAddress>& interfaces);

// Why a browser marked this request as sent by a page of another site, or nothing:
// "Sec-Fetch-Site: cross-site" (or same-site), or an Origin header ("null"
// included) whose host and port are not those of the Host header. A request with
// neither header (curl, the installer's client) gives nothing.
std::optional<std::string> crossSiteMark(const std::vector<std::pair<std::string, std::string>>& headers);
