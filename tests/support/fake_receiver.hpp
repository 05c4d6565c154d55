#pragma once
// A scripted alarm receiver: a TCP server that plays bytes to whoever connects.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace testing_support {

using Bytes = std::vector<std::uint8_t>;

// One accepted connection, driven by the script.
class ReceiverConnection {
 public:
  explicit ReceiverConnection(int fd) : fd_(fd) {}
  // Sends all of `bytes`; false if the connection failed first.
  bool send(const Bytes& bytes);
  // SO_SNDBUF: how much the receiver's own kernel holds of what it sends.
  void setSendBuffer(int bytes);
  int fd() const { return fd_; }
  void pause(std::chrono::milliseconds ms);
  // Orderly close (FIN).
  void close();
  // Abortive close (RST).
  void reset();
  // Blocks until the peer closes its side (returns true) or the timeout passes.
  bool waitPeerClosed(std::chrono::milliseconds timeout);

 private:
  int fd_;
};

class FakeReceiver {
 public:
  using Script = std::function<void(ReceiverConnection&)>;

  // Listens on host:port (port 0 picks a free one). Each connection runs `script` on
  // its own thread; after the script the connection stays open until the peer closes
  // it or the receiver is destroyed, unless the script closed it.
  FakeReceiver(Script script, std::uint16_t port = 0, const std::string& host = "127.0.0.1");
  ~FakeReceiver();
  FakeReceiver(const FakeReceiver&) = delete;
  FakeReceiver& operator=(const FakeReceiver&) = delete;

  std::uint16_t port() const { return port_; }
  std::string address() const;
  int connections() const { return connections_.load(); }
  bool waitForConnections(int n, std::chrono::milliseconds timeout = std::chrono::seconds(10));

 private:
  void acceptLoop();

  Script script_;
  std::string host_;
  int listenFd_ = -1;
  int wakeFd_[2] = {-1, -1};
  std::uint16_t port_ = 0;
  std::atomic<int> connections_{0};
  std::atomic<bool> stopping_{false};
  std::thread acceptThread_;
  std::mutex mu_;
  std::vector<std::thread> workers_;
  std::vector<int> openFds_;
};

// Builds a full 64-byte alarm frame.
Bytes alarmFrame(std::uint8_t type, const Bytes& dateTime6, std::uint8_t on, const Bytes& address7, const Bytes& area,
                 const Bytes& device);

}  // namespace testing_support
