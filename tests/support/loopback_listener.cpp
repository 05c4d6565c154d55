/*
 * Runs a loopback TCP server whose accept thread gives each connection a thread of its own, with
 * helpers to dial onward and to copy bytes between two sockets. The constructor binds and starts
 * accepting; a serve callback may call connectOnward and hand both descriptors to relayBothWays.
 * Open descriptors sit in one list under the mutex, so that the destructor can wake whatever still
 * blocks on them before it joins the threads.
 */
#include "support/loopback_listener.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace testing_support {

LoopbackListener::LoopbackListener(std::string who, std::function<void(int fd)> serve) : serve_(std::move(serve)) {
  listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof addr;
  // The port is left at zero, so bind picks a free one and getsockname writes it back into addr.
  if (listenFd_ < 0 || ::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listenFd_, 16) != 0 || ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &length) != 0) {
    // Saved first, because close may overwrite errno.
    const int err = errno;
    if (listenFd_ >= 0) ::close(listenFd_);
    throw std::runtime_error(who + ": " + std::strerror(err));
  }
  port_ = ntohs(addr.sin_port);
  acceptThread_ = std::thread([this] { acceptLoop(); });
}

LoopbackListener::~LoopbackListener() {
  // The flag goes up before the shutdown, so the accept call that wakes finds it set and the loop
  // ends.
  stopping_ = true;
  ::shutdown(listenFd_, SHUT_RDWR);
  acceptThread_.join();
  ::close(listenFd_);
  {
    // Shut down, not closed: a blocked worker wakes and closes its own descriptor. The lock must
    // be released before the joins, since each worker takes it in close().
    std::lock_guard lock(mutex_);
    for (const int fd : open_) ::shutdown(fd, SHUT_RDWR);
  }
  // No thread is added once the accept thread has ended.
  for (auto& thread : threads_) thread.join();
}

void LoopbackListener::acceptLoop() {
  for (;;) {
    const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    std::lock_guard lock(mutex_);
    if (stopping_) {
      if (fd >= 0) ::close(fd);
      return;
    }
    if (fd < 0) continue;
    open_.push_back(fd);
    // The close here is the member function, which also takes the descriptor off the list.
    threads_.emplace_back([this, fd] {
      serve_(fd);
      close(fd);
    });
  }
}

// Refusing once stopping_ is set closes a gap: a descriptor is either listed before the
// destructor's sweep or turned away here, so none is left open with nobody to wake its thread.
bool LoopbackListener::track(int fd) {
  std::lock_guard lock(mutex_);
  if (stopping_) return false;
  open_.push_back(fd);
  return true;
}

int LoopbackListener::connectOnward(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || !track(fd)) {
    ::close(fd);
    return -1;
  }
  return fd;
}

void LoopbackListener::close(int fd) {
  // Removal and close share one lock; otherwise the destructor could shut down a number the system
  // had already given to another socket.
  std::lock_guard lock(mutex_);
  open_.remove(fd);
  ::close(fd);
}

bool sendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    // MSG_NOSIGNAL turns a vanished peer into an error return in place of a SIGPIPE that would end
    // the process. A short send loops: 4 of 10 bytes taken leaves 6.
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

void relayBothWays(int a, int b) {
  char buffer[16 * 1024];
  for (;;) {
    pollfd fds[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // A hangup or error also sets revents, and recv then reports it as the end. If both sides are
    // ready, b waits for the next round.
    const int from = fds[0].revents != 0 ? a : b;
    const int to = from == a ? b : a;
    const ssize_t n = ::recv(from, buffer, sizeof buffer, 0);
    if (n <= 0 || !sendAll(to, std::string_view(buffer, static_cast<std::size_t>(n)))) return;
  }
}

}  // namespace testing_support
