#pragma once
// A TCP listener on 127.0.0.1 that serves each connection on a thread of its own, for
// the test's small servers in front of the fake HTTP server (a proxy, a TLS front). The
// destructor stops accepting, shuts down every connection still open and joins their
// threads, so no test leaves one running.
#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

namespace testing_support {

class LoopbackListener {
 public:
  // Listens on an ephemeral port; throws std::runtime_error ("<who>: <reason>") when it
  // cannot. `serve` runs on the connection's thread; the listener closes the connection
  // once it returns.
  LoopbackListener(std::string who, std::function<void(int fd)> serve);
  ~LoopbackListener();
  LoopbackListener(const LoopbackListener&) = delete;
  LoopbackListener& operator=(const LoopbackListener&) = delete;

  std::uint16_t port() const { return port_; }
  // A connection to 127.0.0.1:port that the listener shuts down at its end with the
  // rest; -1 when the connect fails or the listener is stopping. Close it with close().
  int connectOnward(std::uint16_t port);
  void close(int fd);

 private:
  void acceptLoop();
  bool track(int fd);

  std::function<void(int)> serve_;
  std::atomic<bool> stopping_{false};
  int listenFd_ = -1;
  std::uint16_t port_ = 0;
  std::thread acceptThread_;
  std::mutex mutex_;
  std::list<int> open_;  // connection fds, shut down by the destructor
  std::list<std::thread> threads_;
};

// Sends all of `data`; false once the peer is gone.
bool sendAll(int fd, std::string_view data);
// Copies bytes both ways between two connections until either ends.
void relayBothWays(int a, int b);

}  // namespace testing_support
