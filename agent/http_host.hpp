#pragma once
// Which names a request may give the board in its Host header. A web page whose own
// domain an attacker points at the board's address (DNS rebinding) is, to the
// browser, of the same origin as the board: it may read the status and post forms,
// and the Host it sends is the attacker's name. Names that public DNS cannot hand to
// an attacker are let through; every other dotted name is refused.
#include <string>
#include <string_view>

// The 421 reply's text.
inline constexpr std::string_view kMisdirectedMessage = "This board answers only to its address or a local name";

// Whether a Host header value names the board: an IPv4 or IPv6 literal (bracketed,
// with or without a zone), "localhost", a name without a dot, `ownName`, or a name
// under ".local"; any of them with or without a port, in any letter case, a trailing
// dot tolerated. Anything else (another dotted name, a malformed port) does not.
bool hostNamesBoard(std::string_view host, std::string_view ownName);

// The board's host name now (gethostname); empty if it cannot be read.
std::string boardHostName();
