#include "http_server.hpp"

#include <fmt/format.h>
#include <microhttpd.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <system_error>
#include <thread>

#include "logging.hpp"
#include "refusal_log.hpp"
#include "util/console.hpp"
#include "util/fd.hpp"

namespace {

// One request on a connection: made when its request line arrives, freed when MHD
// reports it completed.
struct PendingRequest {
  IncomingRequest request;
  bool headersSeen = false;
};

// A connection being served and the time by which its current request must be in.
struct Tracked {
  MHD_socket fd;
  Clock::time_point deadline;
  bool closing = false;  // shut down, waiting for MHD to notice and close it
};

}  // namespace

struct HTTPServer {
  MHD_Daemon* daemon = nullptr;
  int epollFd = -1;   // MHD's, holding the listener and every connection
  int listenFd = -1;  // owned by MHD
  Fd wake;            // an eventfd: written to stop the loop
  std::thread loop;
  std::string address;  // ":5119", for error texts
  // Touched only from MHD's callbacks and the loop, which all run on the loop's
  // thread (and, once it has ended, on the thread that stops the daemon).
  std::map<MHD_Connection*, Tracked> connections;
};

namespace {

Clock::time_point nextDeadline() { return Clock::now() + std::chrono::seconds(kRequestDeadlineSeconds); }

void onConnection(void* cls, MHD_Connection* connection, void**, MHD_ConnectionNotificationCode code) {
  auto& server = *static_cast<HTTPServer*>(cls);
  if (code == MHD_CONNECTION_NOTIFY_STARTED) {
    const MHD_ConnectionInfo* info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD);
    if (info) server.connections[connection] = Tracked{info->connect_fd, nextDeadline()};
  } else {
    // MHD closes the socket only after this returns, and on this same thread, so a
    // deadline never shuts down an fd that has since been given to someone else.
    server.connections.erase(connection);
  }
}

void* onRequestLine(void*, const char* uri, MHD_Connection*) {
  auto* req = new PendingRequest;
  req->request.target = uri ? uri : "";
  return req;
}

void onCompleted(void* cls, MHD_Connection* connection, void** reqCls, MHD_RequestTerminationCode) {
  delete static_cast<PendingRequest*>(*reqCls);
  *reqCls = nullptr;
  // The reply is out: a kept-alive connection gets a fresh time for its next request.
  auto& server = *static_cast<HTTPServer*>(cls);
  auto it = server.connections.find(connection);
  if (it != server.connections.end() && !it->second.closing) it->second.deadline = nextDeadline();
}

MHD_Result sendReply(MHD_Connection* connection, const HTTPReply& reply) {
  MHD_Response* response =
      MHD_create_response_from_buffer(reply.body.size(), const_cast<char*>(reply.body.data()), MHD_RESPMEM_MUST_COPY);
  if (!response) return MHD_NO;
  for (const auto& [name, value] : reply.headers) {
    MHD_add_response_header(response, name.c_str(), value.c_str());
  }
  MHD_Result queued = MHD_queue_response(connection, reply.status, response);
  MHD_destroy_response(response);
  return queued;
}

MHD_Result collectHeader(void* cls, MHD_ValueKind, const char* name, const char* value) {
  static_cast<HeaderList*>(cls)->emplace_back(name, value ? value : "");
  return MHD_YES;
}

MHD_Result onAccess(void*, MHD_Connection* connection, const char*, const char* method, const char*,
                    const char* uploadData, size_t* uploadSize, void** reqCls) {
  auto* req = static_cast<PendingRequest*>(*reqCls);
  if (!req) return MHD_NO;  // the request-line callback always runs first
  IncomingRequest& request = req->request;
  if (!req->headersSeen) {
    req->headersSeen = true;
    request.method = method;
    MHD_get_connection_values(connection, MHD_HEADER_KIND, &collectHeader, &request.headers);
    const MHD_ConnectionInfo* client = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
    request.peer = client ? ipAddressOf(client->client_addr) : std::nullopt;
    // A client whose address cannot be told is not known to be on the board's network.
    if (!request.peer) return sendReply(connection, errorReply(403, kOutsideNetworkMessage));
    if (auto early = replyToHead(request)) return sendReply(connection, *early);
    return MHD_YES;
  }
  if (*uploadSize != 0) {
    // A body without a length that outgrows the limit: MHD cannot answer in the
    // middle of a body, and reading on would let a client stream forever, so the
    // connection is dropped without a reply.
    if (request.body.size() + *uploadSize > kMaxBodyBytes) return MHD_NO;
    request.body.append(uploadData, *uploadSize);
    *uploadSize = 0;
    return MHD_YES;
  }
  return sendReply(connection, serveRequest(request));
}

// Runs as MHD accepts a connection, before it takes a slot: a peer off the board's
// network is closed at once, so silent outsiders cannot crowd out the installer.
// The check on each request head stays, as the board's addresses may change.
MHD_Result onAcceptPolicy(void*, const sockaddr* address, socklen_t) {
  return admitConnection(address) ? MHD_YES : MHD_NO;
}

// Shuts down the sockets of connections past their deadline; MHD sees the end of
// the stream on its next run and closes them. Returns the earliest deadline left.
std::optional<Clock::time_point> enforceDeadlines(HTTPServer& server) {
  const auto now = Clock::now();
  std::optional<Clock::time_point> earliest;
  for (auto& [connection, tracked] : server.connections) {
    if (tracked.closing) continue;
    if (tracked.deadline <= now) {
      ::shutdown(tracked.fd, SHUT_RDWR);
      tracked.closing = true;
    } else if (!earliest || tracked.deadline < *earliest) {
      earliest = tracked.deadline;
    }
  }
  return earliest;
}

// The server's one thread: waits on MHD's epoll set, runs MHD, enforces deadlines.
void serve(HTTPServer& server) {
  for (;;) {
    MHD_run(server.daemon);
    std::optional<Clock::time_point> deadline = enforceDeadlines(server);
    // A flood's summary line is due a window after it began, even once it stopped.
    if (const auto summary = logDueRefusalSummaries(); summary && (!deadline || *summary < *deadline)) {
      deadline = summary;
    }
    int waitMs = -1;
    MHD_UNSIGNED_LONG_LONG mhdMs = 0;
    if (MHD_get_timeout(server.daemon, &mhdMs) == MHD_YES) {
      waitMs = static_cast<int>(std::min<MHD_UNSIGNED_LONG_LONG>(mhdMs, 60'000));
    }
    if (deadline) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()).count();
      const int deadlineMs = static_cast<int>(std::clamp<long long>(left, 0, 60'000));
      waitMs = waitMs < 0 ? deadlineMs : std::min(waitMs, deadlineMs);
    }
    // At the connection limit MHD takes the listener out of its epoll set, and puts
    // it back only when it next runs: a slot freed during this run would go unseen
    // while a client waits. Below the limit the listener is watched here as well.
    const MHD_DaemonInfo* open = MHD_get_daemon_info(server.daemon, MHD_DAEMON_INFO_CURRENT_CONNECTIONS);
    const bool belowLimit = !open || open->num_connections < kMaxConnections;
    pollfd fds[3] = {
        {server.wake.get(), POLLIN, 0}, {server.epollFd, POLLIN, 0}, {belowLimit ? server.listenFd : -1, POLLIN, 0}};
    if (::poll(fds, 3, waitMs) < 0 && errno != EINTR) {
      // The endpoint ends for the rest of the run: say so, as a failed listen does.
      const int err = errno;
      logError(fmt::format("HTTP server error: {}\n", systemError("poll", server.address, err).message));
      return;
    }
    if (fds[0].revents != 0) return;
  }
}

Result<Fd> openListener(std::uint16_t port) {
  const std::string address = fmt::format(":{}", port);
  // One dual-stack IPv6 socket covers both families; a kernel without IPv6 gets IPv4.
  bool v6 = true;
  Fd fd(::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd && (errno == EAFNOSUPPORT || errno == EPROTONOSUPPORT)) {
    v6 = false;
    fd.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  }
  if (!fd) return std::unexpected(systemError("socket", address, errno));
  int on = 1;
  int off = 0;
  ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  int bound;
  if (v6) {
    ::setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
    sockaddr_in6 sa{};
    sa.sin6_family = AF_INET6;
    sa.sin6_addr = in6addr_any;
    sa.sin6_port = htons(port);
    bound = ::bind(fd.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  } else {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_ANY);
    sa.sin_port = htons(port);
    bound = ::bind(fd.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  }
  if (bound != 0) return std::unexpected(systemError("bind", address, errno));
  if (::listen(fd.get(), SOMAXCONN) != 0) return std::unexpected(systemError("listen", address, errno));
  return fd;
}

}  // namespace

void HTTPServerStop::operator()(HTTPServer* server) const {
  if (!server) return;
  if (server->loop.joinable()) {
    const std::uint64_t one = 1;
    writeAll(server->wake.get(), std::string_view(reinterpret_cast<const char*>(&one), sizeof one));
    server->loop.join();
  }
  if (server->daemon) MHD_stop_daemon(server->daemon);
  delete server;
}

Result<HTTPServerHandle> listenAndServe(std::uint16_t port) {
  auto listener = openListener(port);
  if (!listener) return std::unexpected(listener.error());
  HTTPServerHandle server(new HTTPServer);
  server->address = fmt::format(":{}", port);
  server->wake.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!server->wake) return std::unexpected(systemError("eventfd", fmt::format(":{}", port), errno));
  // One epoll set for every connection, run from our own thread, so the deadlines
  // are enforced on the thread where MHD opens and closes the sockets. MHD sends
  // with MSG_NOSIGNAL, so SIGPIPE stays out of its way. The daemon owns the
  // listening socket from here on: it closes it when stopped, and also when it
  // fails to start.
  server->listenFd = listener->get();
  // clang-format off
  server->daemon = MHD_start_daemon(
      MHD_USE_EPOLL, 0, &onAcceptPolicy, nullptr, &onAccess, nullptr,
      MHD_OPTION_LISTEN_SOCKET, static_cast<MHD_socket>(listener->release()),
      MHD_OPTION_CONNECTION_MEMORY_LIMIT, static_cast<size_t>(kMaxHeaderBytes),
      MHD_OPTION_CONNECTION_LIMIT, kMaxConnections,
      MHD_OPTION_PER_IP_CONNECTION_LIMIT, kMaxConnectionsPerIP,
      MHD_OPTION_NOTIFY_CONNECTION, &onConnection, server.get(),
      MHD_OPTION_URI_LOG_CALLBACK, &onRequestLine, nullptr,
      MHD_OPTION_NOTIFY_COMPLETED, &onCompleted, server.get(),
      MHD_OPTION_END);
  // clang-format on
  if (!server->daemon) return fail(fmt::format("start :{}: the HTTP daemon could not be started", port));
  const MHD_DaemonInfo* info = MHD_get_daemon_info(server->daemon, MHD_DAEMON_INFO_EPOLL_FD);
  if (!info) return fail(fmt::format("start :{}: the HTTP daemon has no epoll set", port));
  server->epollFd = info->epoll_fd;
  try {
    // Inherits the caller's signal mask, so SIGINT and SIGTERM stay with the waiter.
    server->loop = std::thread(serve, std::ref(*server));
  } catch (const std::system_error& e) {
    return fail(fmt::format("start :{}: {}", port, e.what()));
  }
  return server;
}

void startHTTPServer(std::uint16_t port) {
  auto run = [port] {
    consoleWrite(fmt::format("Starting HTTP server on :{}\n", port));
    auto server = listenAndServe(port);
    if (!server) {
      logError(fmt::format("HTTP server error: {}\n", server.error().message));
      return;
    }
    // Serves for the rest of the process from the server's own thread, so this one
    // has nothing left. Nothing is to stop the server, not even at exit.
    (void)server->release();
  };
  try {
    std::thread(run).detach();
  } catch (const std::system_error& e) {
    logError(fmt::format("HTTP server error: {}\n", e.what()));
  }
}
