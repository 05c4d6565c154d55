/*
 * Accepts loopback connections and answers the requests on them from a queue, a handler or a
 * default reply. acceptLoop() starts a serve() thread per connection, which reads a head and body,
 * records the request, asks nextReply() for the answer and sends it, over and over while the
 * connection is kept open. mutex_ guards the connection list, the records, the reply sources and
 * stopping_, while changed_ announces new connections, new requests and the stop. stop() ends the
 * accept thread before it joins the connection threads, and start() can then listen again on the
 * same port.
 */
#include "support/fake_http_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <stdexcept>

#include "util/http_client.hpp"
#include "util/text.hpp"

namespace testing_support {
namespace {

// Tested before each read, so a head can run over by up to one 4096-byte chunk before the
// connection is dropped without a reply.
constexpr std::size_t kMaxHeadBytes = 64 * 1024;

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// Where a field is repeated, the first one counts.
std::optional<std::string> findHeader(const HeaderList& headers, std::string_view name) {
  for (const auto& [n, v] : headers)
    if (equalsIgnoringAsciiCase(n, name)) return v;
  return std::nullopt;
}

// send may take only part of the data, so the loop goes on with the rest. MSG_NOSIGNAL makes a
// vanished peer an error return instead of a SIGPIPE that could end the test process.
bool sendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Reads more bytes into `buffer`; false at end of stream or on error.
bool readMore(int fd, std::string& buffer) {
  char chunk[4096];
  for (;;) {
    ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    buffer.append(chunk, static_cast<std::size_t>(n));
    return true;
  }
}

// Parses the request line and header fields of `head` (without the blank line).
bool parseHead(std::string_view head, RecordedRequest& request) {
  // In "GET /a HTTP/1.1" the blanks are at 3 and 6, so the target is the 2 characters from 4 on. A
  // line with a single blank has sp1 equal to sp2 and is refused.
  auto lineEnd = head.find("\r\n");
  std::string_view line = head.substr(0, lineEnd);
  auto sp1 = line.find(' ');
  auto sp2 = line.rfind(' ');
  if (sp1 == std::string_view::npos || sp2 == sp1) return false;
  request.method = line.substr(0, sp1);
  request.target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  request.version = line.substr(sp2 + 1);
  // lineEnd is where the line just handled ends, and the 2 skips its line break. The last field
  // has no break after it: lineEnd becomes npos, the field is still stored, and the loop ends.
  while (lineEnd != std::string_view::npos) {
    head.remove_prefix(lineEnd + 2);
    lineEnd = head.find("\r\n");
    line = head.substr(0, lineEnd);
    if (line.empty()) continue;
    auto colon = line.find(':');
    if (colon == std::string_view::npos) return false;
    request.headers.emplace_back(std::string(line.substr(0, colon)), std::string(trim(line.substr(colon + 1))));
  }
  return true;
}

std::string buildReply(const FakeReply& reply, bool headRequest) {
  std::string out = "HTTP/1.1 " + std::to_string(reply.status);
  if (!reply.reason.empty()) out += " " + reply.reason;
  out += "\r\n";
  for (const auto& [name, value] : reply.headers) out.append(name).append(": ").append(value).append("\r\n");
  if (!findHeader(reply.headers, "Content-Length"))
    out += "Content-Length: " + std::to_string(reply.body.size()) + "\r\n";
  if (reply.closeAfter && !findHeader(reply.headers, "Connection")) out += "Connection: close\r\n";
  out += "\r\n";
  // A HEAD reply keeps the Content-Length of the body it leaves out. Body bytes sent here would be
  // taken for the start of the next reply.
  if (!headRequest) out += reply.body;
  return out;
}

}  // namespace

std::optional<std::string> RecordedRequest::header(std::string_view name) const { return findHeader(headers, name); }

std::string RecordedRequest::path() const { return target.substr(0, target.find('?')); }

FakeReply FakeReply::make(int status, std::string body, HeaderList headers) {
  FakeReply reply;
  reply.status = status;
  reply.reason = std::string(standardReasonPhrase(status));
  reply.body = std::move(body);
  reply.headers = std::move(headers);
  return reply;
}

FakeReply FakeReply::redirect(int status, std::string location) {
  return make(status, {}, {{"Location", std::move(location)}});
}

FakeReply FakeReply::rawBytes(std::string bytes) {
  FakeReply reply;
  reply.raw = std::move(bytes);
  // Raw bytes need not state their length, so the close marks their end.
  reply.closeAfter = true;
  return reply;
}

FakeReply FakeReply::never() {
  FakeReply reply;
  // pause() waits this out but breaks off when the server stops, so stop() need not wait a day.
  reply.delay = std::chrono::hours(24);
  return reply;
}

FakeHttpServer::FakeHttpServer(std::uint16_t port) : port_(port) { start(); }

FakeHttpServer::~FakeHttpServer() { stop(); }

void FakeHttpServer::start() {
  std::lock_guard lock(mutex_);
  // stopping_ is true at first, which lets the constructor's call through. Starting a running
  // server does nothing.
  if (!stopping_) return;
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error(std::string("socket: ") + std::strerror(errno));
  // The port must be free again at once after stop(), while old connections linger.
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port_);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) < 0 || ::listen(fd, 64) < 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) < 0) {
    // Saved first, because close may change errno.
    int err = errno;
    ::close(fd);
    throw std::runtime_error("fake http server on port " + std::to_string(port_) + ": " + std::strerror(err));
  }
  // For port 0 this is the number the kernel chose. Keeping it makes a later start() bind the same
  // port, and url() stays valid.
  port_ = ntohs(addr.sin_port);
  listenFd_ = fd;
  stopping_ = false;
  acceptThread_ = std::thread([this, fd] { acceptLoop(fd); });
}

void FakeHttpServer::stop() {
  {
    std::lock_guard lock(mutex_);
    // Makes a second stop harmless, such as the destructor's after an explicit one.
    if (stopping_) return;
    stopping_ = true;
    // shutdown() wakes the blocked accept() and recv() calls; each thread closes its own fd.
    ::shutdown(listenFd_, SHUT_RDWR);
    for (auto& conn : connections_)
      if (conn.fd >= 0) ::shutdown(conn.fd, SHUT_RDWR);
  }
  // Wakes the threads that sit in pause() with a delayed reply.
  changed_.notify_all();
  // Joined without the lock, since the accept thread needs mutex_ to see stopping_ and return.
  acceptThread_.join();
  ::close(listenFd_);
  listenFd_ = -1;
  // No connection is added after the accept thread has ended.
  std::list<Connection> finished;
  {
    std::lock_guard lock(mutex_);
    // Splicing moves the list nodes themselves, so the Connection pointers held by serve() stay
    // valid. The joins below run without mutex_, which each serve() takes at its end.
    finished.splice(finished.end(), connections_);
  }
  for (auto& conn : finished) conn.thread.join();
}

bool FakeHttpServer::running() const {
  std::lock_guard lock(mutex_);
  return !stopping_;
}

std::string FakeHttpServer::url(std::string_view path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

void FakeHttpServer::enqueue(FakeReply reply) {
  std::lock_guard lock(mutex_);
  queue_.push_back(std::move(reply));
}

void FakeHttpServer::setDefaultReply(FakeReply reply) {
  std::lock_guard lock(mutex_);
  defaultReply_ = std::move(reply);
}

void FakeHttpServer::setHandler(Handler handler) {
  std::lock_guard lock(mutex_);
  handler_ = std::move(handler);
}

std::vector<RecordedRequest> FakeHttpServer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

std::size_t FakeHttpServer::requestCount() const {
  std::lock_guard lock(mutex_);
  return requests_.size();
}

std::size_t FakeHttpServer::connectionCount() const {
  std::lock_guard lock(mutex_);
  return accepted_;
}

void FakeHttpServer::clearRequests() {
  std::lock_guard lock(mutex_);
  requests_.clear();
}

bool FakeHttpServer::waitForRequests(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  // Requests recorded before the call count as well, unless clearRequests() has dropped them.
  return changed_.wait_for(lock, timeout, [&] { return requests_.size() >= n; });
}

// The caller holds mutex_. serve() sets `done` under that same lock as its last step, so a thread
// seen as done no longer waits for it and the join cannot deadlock.
void FakeHttpServer::reapFinishedLocked() {
  for (auto it = connections_.begin(); it != connections_.end();) {
    if (it->done) {
      it->thread.join();  // it has nothing left to do but return
      it = connections_.erase(it);
    } else {
      ++it;
    }
  }
}

void FakeHttpServer::acceptLoop(int listenFd) {
  for (;;) {
    int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
    // Held until the connection is in the list. Either stop() finds the new descriptor there and
    // shuts it down, or it has set stopping_ first and the descriptor is closed here.
    std::lock_guard lock(mutex_);
    if (stopping_) {
      if (fd >= 0) ::close(fd);
      return;
    }
    if (fd < 0) continue;  // EINTR, ECONNABORTED and the like
    reapFinishedLocked();
    auto& conn = connections_.emplace_back();
    conn.fd = fd;
    conn.number = ++accepted_;
    // A list element keeps its address while others come and go, so the thread can hold a pointer
    // to it. fd and number are set before the thread starts, so serve() reads them without the
    // lock.
    conn.thread = std::thread([this, c = &conn] { serve(c); });
    changed_.notify_all();
  }
}

FakeReply FakeHttpServer::nextReply(const RecordedRequest& request) {
  Handler handler;
  {
    std::lock_guard lock(mutex_);
    if (!queue_.empty()) {
      // A queued reply is used once, while the default reply is copied and serves again.
      FakeReply reply = std::move(queue_.front());
      queue_.pop_front();
      return reply;
    }
    if (!handler_) return defaultReply_;
    // Copied, so setHandler() can replace handler_ while this call still runs.
    handler = handler_;
  }
  return handler(request);  // outside the lock: the handler may call back into the server
}

bool FakeHttpServer::pause(std::chrono::milliseconds delay) {
  std::unique_lock lock(mutex_);
  // wait_for returns the predicate's value: true once stopping, hence the negation. A wake-up for
  // a new request or connection does not end the wait.
  return !changed_.wait_for(lock, delay, [&] { return stopping_; });
}

void FakeHttpServer::serve(Connection* conn) {
  const int fd = conn->fd;
  // Lives across requests, because one read can bring the end of one request and the start of the
  // next.
  std::string buffer;
  bool keepOpen = true;
  while (keepOpen) {
    std::size_t headEnd;
    while ((headEnd = buffer.find("\r\n\r\n")) == std::string::npos) {
      if (buffer.size() > kMaxHeadBytes || !readMore(fd, buffer)) {
        keepOpen = false;
        break;
      }
    }
    if (!keepOpen) break;

    RecordedRequest request;
    request.connection = conn->number;
    if (!parseHead(std::string_view(buffer).substr(0, headEnd), request)) {
      sendAll(fd, "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
      break;
    }
    buffer.erase(0, headEnd + 4);
    if (findHeader(request.headers, "Transfer-Encoding")) {
      // Not needed by anything under test; say so plainly instead of misreading.
      sendAll(fd, "HTTP/1.1 501 Not Implemented\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
      break;
    }
    std::size_t length = 0;
    if (auto cl = findHeader(request.headers, "Content-Length")) {
      // Comparing `end` refuses "12x", and the unsigned type refuses "-1".
      auto [end, ec] = std::from_chars(cl->data(), cl->data() + cl->size(), length);
      if (ec != std::errc() || end != cl->data() + cl->size()) {
        sendAll(fd, "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
        break;
      }
    }
    // Such a client may hold its body back until it gets this interim reply, so it goes out before
    // the body is awaited.
    if (auto expect = findHeader(request.headers, "Expect"); expect && equalsIgnoringAsciiCase(*expect, "100-continue"))
      sendAll(fd, "HTTP/1.1 100 Continue\r\n\r\n");
    while (buffer.size() < length && readMore(fd, buffer)) {
    }
    // The stream ended inside the body, so the request is neither recorded nor answered.
    if (buffer.size() < length) break;
    request.body = buffer.substr(0, length);
    // With a length of 5 and "helloGET /" in the buffer, the body is "hello" and "GET /" begins
    // the next head.
    buffer.erase(0, length);

    auto connection = request.header("Connection");
    // HTTP/1.1 stays open unless the client says close, other versions only if it asks for
    // keep-alive.
    keepOpen = request.version == "HTTP/1.1" ? !(connection && equalsIgnoringAsciiCase(*connection, "close"))
                                             : (connection && equalsIgnoringAsciiCase(*connection, "keep-alive"));
    {
      std::lock_guard lock(mutex_);
      // Recorded before the reply is chosen or delayed, so waitForRequests() returns even for a
      // request that is never answered, and a handler finds the current request in requests().
      requests_.push_back(request);
    }
    changed_.notify_all();

    FakeReply reply = nextReply(request);
    if (reply.delay.count() > 0 && !pause(reply.delay)) break;
    if (reply.closeAfter) keepOpen = false;
    if (!sendAll(fd, reply.raw ? *reply.raw : buildReply(reply, request.method == "HEAD"))) break;
  }
  // Closing and setting fd to -1 under the lock keeps stop() from shutting down a number that has
  // since been given to another socket.
  std::lock_guard lock(mutex_);
  ::close(fd);
  conn->fd = -1;
  conn->done = true;
}

}  // namespace testing_support
