/*
 * Reads one HTTP request head from each connection and answers a CONNECT as the mode fixed at
 * construction says. listener_ hands each connection to serve(), which records the target under
 * mutex_, so a test can call targets() while connections are being served. Only Tunnel mode opens
 * a second socket, and serve() then stays in the relay until that returns.
 */
#include "support/connect_proxy.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <stdexcept>
#include <string_view>

namespace testing_support {
namespace {

// The port of "127.0.0.1:<port>"; 0 for anything else, which is never tunnelled.
std::uint16_t loopbackPort(std::string_view target) {
  constexpr std::string_view kHost = "127.0.0.1:";
  if (!target.starts_with(kHost)) return 0;
  target.remove_prefix(kHost.size());
  std::uint16_t port = 0;
  // from_chars stops at the first non-digit and reports overflow, so "443x", "70000" and an empty
  // port all give 0.
  auto [end, ec] = std::from_chars(target.data(), target.data() + target.size(), port);
  return ec == std::errc() && end == target.data() + target.size() ? port : 0;
}

}  // namespace

ConnectProxy::ConnectProxy(Mode mode) : mode_(mode), listener_("proxy", [this](int fd) { serve(fd); }) {}

ConnectProxy::~ConnectProxy() = default;

std::string ConnectProxy::url() const { return "http://127.0.0.1:" + std::to_string(listener_.port()); }

std::vector<std::string> ConnectProxy::targets() const {
  std::lock_guard lock(mutex_);
  return targets_;
}

void ConnectProxy::serve(const int fd) {
  std::string head;
  char buffer[16 * 1024];
  // The head may arrive in pieces. End of stream, an error or 16 KiB also end the loop, and what
  // has come by then is judged by its first line.
  while (head.find("\r\n\r\n") == std::string::npos && head.size() < 16 * 1024) {
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    head.append(buffer, static_cast<std::size_t>(n));
  }
  int upstream = -1;
  const std::string_view line = std::string_view(head).substr(0, head.find("\r\n"));
  if (line.starts_with("CONNECT ")) {
    const std::string target(line.substr(8, line.find(' ', 8) - 8));
    {
      std::lock_guard lock(mutex_);
      // Recorded before the answer goes out, so a client that has its reply can count on finding
      // its target in targets().
      targets_.push_back(target);
    }
    switch (mode_) {
      case Mode::BadGateway:
        sendAll(fd, "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 16\r\nConnection: close\r\n\r\nno way to there\n");
        break;
      case Mode::AcceptAndClose: sendAll(fd, "HTTP/1.1 200 Connection established\r\n\r\n"); break;
      case Mode::Tunnel:
        if (const std::uint16_t port = loopbackPort(target); port != 0) upstream = listener_.connectOnward(port);
        if (upstream < 0) {
          sendAll(fd, "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
          break;
        }
        sendAll(fd, "HTTP/1.1 200 Connection established\r\n\r\n");
        // Bytes that came after the CONNECT head belong to the tunnel.
        if (const auto end = head.find("\r\n\r\n") + 4; end < head.size())
          sendAll(upstream, std::string_view(head).substr(end));
        relayBothWays(fd, upstream);
        break;
    }
  } else {
    sendAll(fd, "HTTP/1.1 405 Method Not Allowed\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  }
  if (upstream >= 0) listener_.close(upstream);
}

}  // namespace testing_support
