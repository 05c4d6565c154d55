/*
 * Accepts TCP connections and runs the test's script on each in a thread of its own, then holds
 * the connection until the peer ends it or the receiver is destroyed. FakeReceiver keeps the
 * accepted descriptors in openFds_ and closes them in its destructor once the workers have ended,
 * so the close() and reset() of ReceiverConnection end the connection but leave the number taken.
 * A pipe wakes the accept loop for the shutdown. alarmFrame() stands apart and builds one 64-byte
 * frame.
 */
#include "support/fake_receiver.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <stdexcept>

#include "support/test_support.hpp"

namespace testing_support {

bool ReceiverConnection::send(const Bytes& bytes) {
  size_t off = 0;
  while (off < bytes.size()) {
    // A short send goes on from `off`. After a false return, part of the bytes may already have
    // gone out.
    ssize_t n = ::send(fd_, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return false;
    off += static_cast<size_t>(n);
  }
  return true;
}

void ReceiverConnection::setSendBuffer(int bytes) { ::setsockopt(fd_, SOL_SOCKET, SO_SNDBUF, &bytes, sizeof bytes); }

void ReceiverConnection::pause(std::chrono::milliseconds ms) { std::this_thread::sleep_for(ms); }

// The peer sees end of stream, and a recv blocked on this socket wakes.
void ReceiverConnection::close() { ::shutdown(fd_, SHUT_RDWR); }

void ReceiverConnection::reset() {
  linger l{1, 0};
  ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  // With a zero linger the last close sends RST. Swap /dev/null in under the same
  // number so the owner's later close cannot hit a reused descriptor.
  int nul = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ::dup2(nul, fd_);
  ::close(nul);
}

bool ReceiverConnection::waitPeerClosed(std::chrono::milliseconds timeout) {
  pollfd p{fd_, POLLIN, 0};
  auto end = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < end) {
    int left = static_cast<int>(
        std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count());
    // At least 1 ms: `left` is cut to whole milliseconds and may be 0, or negative once the end
    // has passed, which poll takes as no time limit.
    if (::poll(&p, 1, std::max(left, 1)) > 0) {
      char c;
      // Bytes from the peer are read and dropped, while end of stream or an error counts as
      // closed. After reset() the descriptor is /dev/null, where recv fails, so the wait ends at
      // once.
      if (::recv(fd_, &c, 1, MSG_DONTWAIT) <= 0) return true;
    }
  }
  return false;
}

FakeReceiver::FakeReceiver(Script script, std::uint16_t port, const std::string& host)
    : script_(std::move(script)), host_(host) {
  sockaddr_storage ss{};
  socklen_t len = 0;
  // A colon occurs in IPv6 addresses such as "::1" but not in IPv4 ones. `host` must be numeric,
  // since inet_pton resolves no names.
  int family = host.find(':') != std::string::npos ? AF_INET6 : AF_INET;
  if (family == AF_INET6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(port);
    ::inet_pton(AF_INET6, host.c_str(), &a->sin6_addr);
    len = sizeof *a;
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    a->sin_family = AF_INET;
    a->sin_port = htons(port);
    ::inet_pton(AF_INET, host.c_str(), &a->sin_addr);
    len = sizeof *a;
  }
  listenFd_ = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&ss), len) != 0 || ::listen(listenFd_, 16) != 0) {
    throw std::runtime_error("fake receiver: cannot listen on " + host + ":" + std::to_string(port));
  }
  ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&ss), &len);
  // Read back from the socket, so port 0 yields the number the kernel picked.
  port_ = ntohs(family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port
                                   : reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  if (::pipe2(wakeFd_, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  acceptThread_ = std::thread([this] { acceptLoop(); });
}

FakeReceiver::~FakeReceiver() {
  // The order matters. Once the accept thread has ended, openFds_ and workers_ no longer grow. The
  // shutdowns then wake workers that wait on their sockets, and the descriptors are closed after
  // the joins because a worker may use its own until it returns. A script asleep in pause()
  // finishes its sleep first.
  stopping_ = true;
  char c = 0;
  (void)!::write(wakeFd_[1], &c, 1);
  acceptThread_.join();
  {
    std::lock_guard lock(mu_);
    for (int fd : openFds_) ::shutdown(fd, SHUT_RDWR);
  }
  for (auto& t : workers_) t.join();
  for (int fd : openFds_) ::close(fd);
  ::close(listenFd_);
  ::close(wakeFd_[0]);
  ::close(wakeFd_[1]);
}

std::string FakeReceiver::address() const {
  // Brackets keep the port apart from the colons of an IPv6 address: "[::1]:20000".
  if (host_.find(':') != std::string::npos) return "[" + host_ + "]:" + std::to_string(port_);
  return host_ + ":" + std::to_string(port_);
}

bool FakeReceiver::waitForConnections(int n, std::chrono::milliseconds timeout) {
  return waitUntil([&] { return connections_.load() >= n; }, timeout);
}

void FakeReceiver::acceptLoop() {
  for (;;) {
    // poll has no time limit here, so the byte the destructor writes to the pipe is what ends an
    // idle wait.
    pollfd fds[2] = {{listenFd_, POLLIN, 0}, {wakeFd_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) continue;
    if (stopping_ || fds[1].revents) return;
    int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::lock_guard lock(mu_);
    openFds_.push_back(fd);
    ++connections_;
    workers_.emplace_back([this, fd] {
      ReceiverConnection conn(fd);
      script_(conn);
      // Hold the connection until the agent (or the destructor) closes it.
      conn.waitPeerClosed(std::chrono::hours(1));
    });
  }
}

Bytes alarmFrame(std::uint8_t type, const Bytes& dateTime6, std::uint8_t on, const Bytes& address7, const Bytes& area,
                 const Bytes& device) {
  // Bytes 2 to 7 take dateTime6, 9 to 15 address7, 16 to 39 area and 40 to 63 device. Longer input
  // is cut and shorter input leaves zeros: an area of 5 bytes leaves 21 to 39 at zero.
  Bytes f(64, 0);
  f[0] = 64;
  f[1] = type;
  std::copy_n(dateTime6.begin(), std::min<size_t>(6, dateTime6.size()), f.begin() + 2);
  f[8] = on;
  std::copy_n(address7.begin(), std::min<size_t>(7, address7.size()), f.begin() + 9);
  std::copy_n(area.begin(), std::min<size_t>(24, area.size()), f.begin() + 16);
  std::copy_n(device.begin(), std::min<size_t>(24, device.size()), f.begin() + 40);
  return f;
}

}  // namespace testing_support
