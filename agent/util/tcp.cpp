#include "util/tcp.hpp"

#include <cerrno>
#include <cstring>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {
struct HostPort {
  std::string host;
  std::string port;
};

Result<HostPort> splitHostPort(const std::string& address) {
  auto colon = address.rfind(':');
  if (colon == std::string::npos) return fail("dial tcp " + address + ": missing port in address");
  HostPort hp{address.substr(0, colon), address.substr(colon + 1)};
  if (hp.host.size() >= 2 && hp.host.front() == '[' && hp.host.back() == ']') {
    hp.host = hp.host.substr(1, hp.host.size() - 2);
  } else if (hp.host.find(':') != std::string::npos) {
    return fail("dial tcp " + address + ": too many colons in address");
  }
  return hp;
}
}  // namespace

Result<Fd> tcpConnect(const std::string& address) {
  auto hp = splitHostPort(address);
  if (!hp) return std::unexpected(hp.error());

  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* list = nullptr;
  // An empty host means this machine: getaddrinfo gives the loopback addresses for it.
  int rc = ::getaddrinfo(hp->host.empty() ? nullptr : hp->host.c_str(), hp->port.c_str(), &hints, &list);
  if (rc != 0) {
    std::string reason = rc == EAI_SYSTEM ? std::strerror(errno) : ::gai_strerror(rc);
    return fail("dial tcp " + address + ": lookup " + hp->host + ": " + reason);
  }
  int lastErr = ECONNREFUSED;
  for (addrinfo* ai = list; ai; ai = ai->ai_next) {
    Fd fd(::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol));
    if (!fd) {
      lastErr = errno;
      continue;
    }
    // Blocking connect: the system's own connect timeout bounds it; a signal ends the
    // process from the waiter thread, so nothing here needs to be interruptible.
    while ((rc = ::connect(fd.get(), ai->ai_addr, ai->ai_addrlen)) != 0 && errno == EINTR) {
    }
    if (rc == 0) {
      ::freeaddrinfo(list);
      return fd;
    }
    lastErr = errno;
  }
  ::freeaddrinfo(list);
  return std::unexpected(systemError("dial tcp", address, lastErr));
}

MaybeError readFull(int fd, std::span<std::uint8_t> buf, Deadline deadline) {
  size_t got = 0;
  while (got < buf.size()) {
    if (!waitReadable(fd, deadline)) return Error{"read: i/o timeout"};
    ssize_t n = ::recv(fd, buf.data() + got, buf.size() - got, 0);
    if (n > 0) {
      got += static_cast<size_t>(n);
    } else if (n == 0) {
      return Error{got == 0 ? "EOF" : "unexpected EOF"};
    } else if (errno != EINTR && errno != EAGAIN) {
      return systemError("read", "", errno);
    }
  }
  return std::nullopt;
}
