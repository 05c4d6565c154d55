#pragma once
// A small HTTP/1.1 server on 127.0.0.1 for tests: keep-alive, records every request,
// answers from a script. One thread accepts, one thread serves each connection.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace testing_support {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct RecordedRequest {
  std::string method;
  std::string target;   // as sent on the request line, e.g. "/alarm?x=1"
  std::string version;  // "HTTP/1.1"
  HeaderList headers;   // in the order received, names as sent
  std::string body;
  std::size_t connection = 0;  // 1 for the first accepted connection, 2 for the next...

  // The first value of the header named `name` (any letter case), if present.
  std::optional<std::string> header(std::string_view name) const;
  // The target without its query.
  std::string path() const;
};

struct FakeReply {
  int status = 200;
  std::string reason = "OK";  // empty: the status line carries no reason ("HTTP/1.1 200")
  HeaderList headers;         // Content-Length is added unless given here
  std::string body;
  std::chrono::milliseconds delay{0};  // wait before answering; stop() cuts it short
  std::optional<std::string> raw;      // sent verbatim instead of a built reply
  bool closeAfter = false;             // close the connection after this reply

  // A reply with the standard reason phrase for `status`.
  static FakeReply make(int status, std::string body = {}, HeaderList headers = {});
  // A redirect to `location` (an absolute URL or a path).
  static FakeReply redirect(int status, std::string location);
  // Bytes sent as they are, then the connection is closed.
  static FakeReply rawBytes(std::string bytes);
  // Accepts the request and never answers (until the server stops).
  static FakeReply never();
};

class FakeHttpServer {
 public:
  using Handler = std::function<FakeReply(const RecordedRequest&)>;

  // Starts listening on 127.0.0.1:`port` (0: an ephemeral port). Throws
  // std::runtime_error when the port cannot be bound.
  explicit FakeHttpServer(std::uint16_t port = 0);
  ~FakeHttpServer();
  FakeHttpServer(const FakeHttpServer&) = delete;
  FakeHttpServer& operator=(const FakeHttpServer&) = delete;

  // Closes the listening socket and every open connection, and waits for the
  // server's threads; connections to the port are refused until start().
  void stop();
  // Listens again on the same port. Throws std::runtime_error when it cannot.
  void start();
  bool running() const;

  std::uint16_t port() const { return port_; }
  // "http://127.0.0.1:<port>" followed by `path`.
  std::string url(std::string_view path = "/") const;

  // Replies: first the queued ones in order, then the handler's if one is set,
  // otherwise the default reply (200 OK, empty body).
  void enqueue(FakeReply reply);
  void setDefaultReply(FakeReply reply);
  void setHandler(Handler handler);

  std::vector<RecordedRequest> requests() const;
  std::size_t requestCount() const;
  std::size_t connectionCount() const;  // connections accepted since construction
  void clearRequests();

  // Waits until at least `n` requests have been seen; false on timeout.
  bool waitForRequests(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

 private:
  struct Connection {
    int fd = -1;
    std::size_t number = 0;
    bool done = false;
    std::thread thread;
  };

  void acceptLoop(int listenFd);
  void serve(Connection* conn);
  FakeReply nextReply(const RecordedRequest& request);
  // Waits for `delay` or until the server stops; false when it stopped.
  bool pause(std::chrono::milliseconds delay);
  void reapFinishedLocked();

  std::uint16_t port_ = 0;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  bool stopping_ = true;
  int listenFd_ = -1;
  std::thread acceptThread_;
  std::list<Connection> connections_;
  std::size_t accepted_ = 0;
  std::vector<RecordedRequest> requests_;
  std::deque<FakeReply> queue_;
  FakeReply defaultReply_;
  Handler handler_;
};

}  // namespace testing_support
