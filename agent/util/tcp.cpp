#include "util/tcp.hpp"

#include <netdb.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <cstring>

#include "util/console.hpp"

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

Result<Fd> tcpConnect(const std::string& address, int receiveBuffer) {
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
    if (receiveBuffer > 0) {
      // Best effort: a socket that keeps the default buffer still works.
      (void)::setsockopt(fd.get(), SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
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

std::size_t bytesWaiting(int fd) {
  int n = 0;
  if (fd < 0 || ::ioctl(fd, FIONREAD, &n) != 0 || n < 0) return 0;
  return static_cast<std::size_t>(n);
}

Result<std::size_t> readMore(StreamReader& reader, Deadline deadline, std::size_t max, int wakeFd) {
  if (reader.begin > 0) {
    std::memmove(reader.buffer.data(), reader.buffer.data() + reader.begin, reader.end - reader.begin);
    reader.end -= reader.begin;
    reader.begin = 0;
  }
  // Callers take whole frames out before reading on; a full buffer is their mistake.
  const std::size_t want = std::min(reader.buffer.size() - reader.end, max);
  if (want == 0) return fail("read: buffer full");
  for (;;) {
    // Try the stream first: in a burst the next frame is usually there already.
    ssize_t n = ::recv(reader.fd, reader.buffer.data() + reader.end, want, MSG_DONTWAIT);
    if (n >= 0) {
      reader.end += static_cast<size_t>(n);
      return static_cast<size_t>(n);
    }
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      consoleFlush();
      switch (waitReadableOrWoken(reader.fd, wakeFd, deadline)) {
        case WaitEnd::TimedOut: return fail(std::string(kReadTimedOut));
        case WaitEnd::Woken: return fail(std::string(kReadWoken));
        case WaitEnd::Readable: break;
      }
    } else if (errno != EINTR) {
      return std::unexpected(systemError("read", "", errno));
    }
  }
}
