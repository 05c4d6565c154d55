#pragma once
// A small HTTP proxy on 127.0.0.1 that answers CONNECT as told: it opens the tunnel,
// accepts and then hangs up (a proxy whose way on is broken), or refuses with 502 (a
// proxy that cannot reach the server). Tunnels go only to loopback ports.
#include <mutex>
#include <string>
#include <vector>

#include "support/loopback_listener.hpp"

namespace testing_support {

class ConnectProxy {
 public:
  enum class Mode {
    Tunnel,          // "200 Connection established", then bytes both ways
    AcceptAndClose,  // "200 Connection established", then the connection is closed
    BadGateway,      // "502 Bad Gateway" with a short body, then closed
  };

  explicit ConnectProxy(Mode mode);
  ~ConnectProxy();
  ConnectProxy(const ConnectProxy&) = delete;
  ConnectProxy& operator=(const ConnectProxy&) = delete;

  // "http://127.0.0.1:<port>", as http_proxy and https_proxy take it.
  std::string url() const;
  // The target of every CONNECT seen ("127.0.0.1:443"), in order.
  std::vector<std::string> targets() const;

 private:
  void serve(int fd);

  Mode mode_;
  mutable std::mutex mutex_;
  std::vector<std::string> targets_;
  LoopbackListener listener_;  // last: its threads use the members above
};

}  // namespace testing_support
