// Figures of the phone endpoint under hostile load, with the real server in this
// process (run inside scripts/in-test-namespace, through bench/endpoint):
//   flood   - log growth while an off-network peer and an on-network cross-site peer
//             send refused requests as fast as they can, for 119 s, counted until the
//             second minute's summary line (both at once: each kind has its own limit)
//   browser - the same for a cross-site page in headless Chromium (not in "all")
//   slots   - an installer's request while 64 off-network addresses hold (and reopen)
//             8 connections each
//   status  - /status.json requests per second and server CPU per request, and the
//             cost of one read of the interface list
// Prints figures; asserts nothing.
#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include "config.hpp"
#include "http_sender.hpp"
#include "http_server.hpp"
#include "logging.hpp"
#include "refusal_log.hpp"
#include "support/net_namespace.hpp"
#include "support/test_support.hpp"

namespace {

using namespace std::chrono_literals;
using testing_support::localStep;
using testing_support::NetNamespace;

FILE* report = stdout;  // the console goes to /dev/null: the log lines would drown this

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

double threadCpu() {
  timespec ts{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

double processCpu() {
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  auto tv = [](timeval t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return tv(ru.ru_utime) + tv(ru.ru_stime);
}

sockaddr_in v4(const std::string& address, std::uint16_t port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  ::inet_pton(AF_INET, address.c_str(), &sa.sin_addr);
  return sa;
}

// A blocking connection from `from` to the board; -1 on failure.
int dial(const std::string& from, const std::string& to, bool block = true) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | (block ? 0 : SOCK_NONBLOCK), 0);
  sockaddr_in src = v4(from, 0);
  sockaddr_in dst = v4(to, kHTTPPort);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&src), sizeof src) != 0 ||
      (::connect(fd, reinterpret_cast<sockaddr*>(&dst), sizeof dst) != 0 && errno != EINPROGRESS)) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Sends `request` and reads one whole reply (head and Content-Length body).
bool exchange(int fd, const std::string& request) {
  if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) return false;
  std::string got;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return false;
    got.append(buf, static_cast<std::size_t>(n));
    const std::size_t end = got.find("\r\n\r\n");
    if (end == std::string::npos) continue;
    const std::size_t cl = got.find("Content-Length: ");
    const std::size_t length = cl == std::string::npos ? 0 : std::stoul(got.substr(cl + 16));
    if (got.size() >= end + 4 + length) return true;
  }
}

// The refusal log counts in minutes from a flood's first refusal, its summary line
// a minute after: waits for the summaries of the minutes a flood of `length` begun
// at `start` touched, and returns how many whole minutes that is.
double awaitSummaries(Clock::time_point start, Clock::duration length) {
  const auto minutes = std::chrono::ceil<std::chrono::minutes>(length);
  std::this_thread::sleep_until(start + minutes + 3s);
  return static_cast<double>(minutes.count());
}

long long fileSize(const char* path) {
  struct stat st {};
  return ::stat(path, &st) == 0 ? st.st_size : 0;
}

std::size_t countLines(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// The board's LAN is lan0, 10.20.30.40/24; the wire namespace holds the installer
// (10.20.30.77) and 64 addresses of a subnet that is not the board's (192.0.2.1-64).
bool buildWire(const NetNamespace& wire) {
  std::string batch = "addr add 10.20.30.77/24 dev wire0\n";
  for (int a = 1; a <= 64; ++a) batch += fmt::format("addr add 192.0.2.{}/24 dev wire0\n", a);
  testing_support::writeFile("wire.batch", batch);
  const std::string failed = testing_support::runAll({
      localStep({"ip", "link", "add", "lan0", "type", "veth", "peer", "name", "wire0", "netns", wire.pid()}),
      localStep({"ip", "addr", "add", "10.20.30.40/24", "dev", "lan0"}),
      localStep({"ip", "link", "set", "lan0", "up"}),
      localStep({"ip", "route", "add", "192.0.2.0/24", "dev", "lan0"}),
      wire.step({"ip", "-batch", (std::filesystem::current_path() / "wire.batch").string()}),
      wire.step({"ip", "link", "set", "wire0", "up"}),
      wire.step({"ip", "link", "set", "lo", "up"}),
  });
  if (!failed.empty()) std::fprintf(report, "wire set-up failed: %s\n", failed.c_str());
  return failed.empty();
}

// Runs `f` on a thread inside the wire namespace until `stop`.
std::thread inWire(const NetNamespace& wire, const std::function<void()>& f) {
  return std::thread([&wire, f] { wire.inside(f); });
}

void flood(const NetNamespace& wire, Clock::duration length) {
  resetRefusalsForTests();
  const long long before = fileSize("kelvara.log");
  const std::string logBefore = testing_support::readFile("kelvara.log");
  std::atomic<bool> stop{false};
  std::atomic<std::uint64_t> outsideSent{0}, crossSent{0};
  // Off the network: connect and close, as fast as one thread can.
  std::thread outside = inWire(wire, [&] {
    while (!stop) {
      int fd = dial("192.0.2.1", "10.20.30.40");
      if (fd >= 0) {
        char b;
        ::recv(fd, &b, 1, 0);  // the server's close
        ::close(fd);
        ++outsideSent;
      }
    }
  });
  // On the network, a page of another site with a long Origin: kept-alive requests.
  const std::string origin = "http://" + std::string(8000, 'a') + ".example";
  const std::string request = "POST /update-phone HTTP/1.1\r\nHost: 10.20.30.40:5119\r\nOrigin: " + origin +
                              "\r\nContent-Type: application/x-www-form-urlencoded\r\nContent-Length: "
                              "26\r\n\r\nphone_number=010-1111-2222";
  std::thread cross = inWire(wire, [&] {
    int fd = -1;
    while (!stop) {
      if (fd < 0) fd = dial("10.20.30.77", "10.20.30.40");
      if (fd >= 0 && exchange(fd, request)) {
        ++crossSent;
      } else if (fd >= 0) {
        ::close(fd);
        fd = -1;
      }
    }
    if (fd >= 0) ::close(fd);
  });
  const auto start = Clock::now();
  std::this_thread::sleep_for(length);
  stop = true;
  outside.join();
  cross.join();
  const double minutes = awaitSummaries(start, length);
  const std::string log = testing_support::readFile("kelvara.log").substr(logBefore.size());
  const RefusalCounts counts = refusalCounts();
  auto bytesOf = [&](const std::string& marker) {
    std::size_t bytes = 0;
    for (std::size_t at = 0; at < log.size();) {
      const std::size_t end = log.find('\n', at);
      const std::string line = log.substr(at, end - at + 1);
      if (line.find(marker) != std::string::npos) bytes += line.size();
      at = end + 1;
    }
    return bytes;
  };
  const std::size_t outsideBytes = bytesOf("not on the board's network");
  const std::size_t crossBytes = bytesOf("cross-site");
  std::fprintf(report,
               "flood %.0f s, log over %.0f min: +%lld bytes in all (%.0f bytes/min)\n"
               "  off-network peer:  %llu connections (%.0f/s), %zu lines, %.0f bytes/min of log\n"
               "  cross-site peer:   %llu requests (%.0f/s), %zu lines, %.0f bytes/min of log\n",
               seconds(length), minutes, fileSize("kelvara.log") - before,
               static_cast<double>(fileSize("kelvara.log") - before) / minutes,
               static_cast<unsigned long long>(counts.refused[0]),
               static_cast<double>(counts.refused[0]) / seconds(length), countLines(log, "not on the board's network"),
               static_cast<double>(outsideBytes) / minutes, static_cast<unsigned long long>(counts.refused[1]),
               static_cast<double>(counts.refused[1]) / seconds(length), countLines(log, "cross-site"),
               static_cast<double>(crossBytes) / minutes);
  (void)outsideSent;
  (void)crossSent;
}

// A page of another site in headless Chromium, on the board's network, sending no-cors
// POSTs to the endpoint as fast as the browser lets it.
void browser(Clock::duration length) {
  if (::access("/usr/bin/chromium", X_OK) != 0) {
    std::fprintf(report, "browser: no chromium here\n");
    return;
  }
  resetRefusalsForTests();
  const std::string logBefore = testing_support::readFile("kelvara.log");
  std::filesystem::create_directories("site");
  testing_support::writeFile(
      "site/index.html",
      "<!doctype html><script>async function go(){for(;;){try{await "
      "fetch('http://10.20.30.40:5119/update-phone',{method:'POST',mode:'no-cors',body:'phone_number=010-6666-0001',"
      "headers:{'Content-Type':'application/x-www-form-urlencoded'}});}catch(e){}}}for(let i=0;i<6;i++)go();"
      "</script>");
  // The page's own server, a child of ours, stopped by its pid.
  const char* siteArgv[] = {"python3", "-m", "http.server", "-d", "site", "-b", "127.0.0.1", "8000", nullptr};
  pid_t site = -1;
  if (::posix_spawnp(&site, "python3", nullptr, nullptr, const_cast<char**>(siteArgv), environ) != 0) return;
  std::this_thread::sleep_for(1s);
  const auto secs = std::to_string(static_cast<long long>(seconds(length)));
  std::filesystem::create_directories("profile");
  const auto start = Clock::now();
  runProgram({"timeout", secs, "chromium", "--headless", "--no-sandbox", "--disable-gpu", "--no-first-run",
              "--disable-background-networking", "--disable-component-update", "--disable-sync",
              "--user-data-dir=" + (std::filesystem::current_path() / "profile").string(), "--remote-debugging-port=0",
              "http://127.0.0.1:8000/index.html"},
             true);
  ::kill(site, SIGTERM);
  ::waitpid(site, nullptr, 0);
  const double minutes = awaitSummaries(start, length);
  const std::string log = testing_support::readFile("kelvara.log").substr(logBefore.size());
  const RefusalCounts counts = refusalCounts();
  std::fprintf(report, "browser page %.0f s: %llu cross-site requests (%.0f/s), %zu lines, %.0f bytes/min of log\n",
               seconds(length), static_cast<unsigned long long>(counts.refused[1]),
               static_cast<double>(counts.refused[1]) / seconds(length), countLines(log, "\n"),
               static_cast<double>(log.size()) / minutes);
}

void slots(const NetNamespace& wire, int requests) {
  std::atomic<bool> stop{false};
  // 64 addresses x 8 connections, each reopened as soon as it is closed.
  std::thread holders = inWire(wire, [&] {
    std::vector<pollfd> fds;
    std::vector<int> owner;
    for (int a = 1; a <= 64; ++a) {
      for (unsigned i = 0; i < kMaxConnectionsPerIP; ++i) {
        fds.push_back({dial(fmt::format("192.0.2.{}", a), "10.20.30.40", false), POLLIN, 0});
        owner.push_back(a);
      }
    }
    while (!stop) {
      ::poll(fds.data(), fds.size(), 100);
      for (std::size_t k = 0; k < fds.size(); ++k) {
        if (fds[k].fd >= 0 && fds[k].revents == 0) continue;
        if (fds[k].fd >= 0) ::close(fds[k].fd);
        fds[k].fd = dial(fmt::format("192.0.2.{}", owner[k]), "10.20.30.40", false);
      }
    }
    for (auto& p : fds) {
      if (p.fd >= 0) ::close(p.fd);
    }
  });
  std::this_thread::sleep_for(1s);  // every holder has dialled
  const std::string request =
      "POST /update-phone HTTP/1.1\r\nHost: 10.20.30.40:5119\r\nContent-Type: "
      "application/x-www-form-urlencoded\r\nContent-Length: 26\r\nConnection: close\r\n\r\nphone_number=010-3333-4444";
  std::vector<double> ms;
  int failed = 0;
  for (int i = 0; i < requests; ++i) {
    wire.inside([&] {
      const auto start = Clock::now();
      int fd = dial("10.20.30.77", "10.20.30.40");
      timeval timeout{30, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
      if (fd >= 0 && exchange(fd, request)) {
        ms.push_back(seconds(Clock::now() - start) * 1000);
      } else {
        ++failed;
      }
      if (fd >= 0) ::close(fd);
    });
    std::this_thread::sleep_for(200ms);
  }
  stop = true;
  holders.join();
  std::sort(ms.begin(), ms.end());
  std::fprintf(
      report, "installer with 64 addresses x 8 held connections: %zu of %d answered, %s ms (min median max)\n",
      ms.size(), requests,
      ms.empty() ? "-" : fmt::format("{:.1f} {:.1f} {:.1f}", ms.front(), ms[ms.size() / 2], ms.back()).c_str());
  (void)failed;
}

void status(Clock::duration length) {
  const std::string request = "GET /status.json HTTP/1.1\r\nHost: 127.0.0.1:5119\r\n\r\n";
  const std::string closing = "GET /status.json HTTP/1.1\r\nHost: 127.0.0.1:5119\r\nConnection: close\r\n\r\n";
  for (bool keepAlive : {true, false}) {
    std::uint64_t served = 0;
    double clientCpu = 0;
    const double cpuBefore = processCpu();
    const auto start = Clock::now();
    std::thread client([&] {
      const double c0 = threadCpu();
      int fd = -1;
      while (Clock::now() - start < length) {
        if (fd < 0) fd = dial("127.0.0.1", "127.0.0.1");
        if (!exchange(fd, keepAlive ? request : closing)) {
          std::fprintf(report, "status.json failed\n");
          break;
        }
        ++served;
        if (!keepAlive) {
          ::close(fd);
          fd = -1;
        }
      }
      if (fd >= 0) ::close(fd);
      clientCpu = threadCpu() - c0;
    });
    client.join();
    const double wall = seconds(Clock::now() - start);
    const double serverCpu = processCpu() - cpuBefore - clientCpu;
    std::fprintf(report, "/status.json, %s: %.0f requests/s, server CPU %.1f us per request\n",
                 keepAlive ? "kept-alive connection" : "a connection per request", static_cast<double>(served) / wall,
                 serverCpu / static_cast<double>(served) * 1e6);
  }
  const int n = 20000;
  const double c0 = threadCpu();
  std::size_t total = 0;
  for (int i = 0; i < n; ++i) total += boardInterfaceAddresses().size();
  std::fprintf(report, "one read of the interface list (%zu addresses): %.1f us CPU\n", total / n,
               (threadCpu() - c0) / n * 1e6);
}

}  // namespace

int main(int argc, char** argv) {
  if (!testing_support::insideTestNamespace()) {
    std::fprintf(stderr, "run through bench/endpoint (inside scripts/in-test-namespace)\n");
    return 2;
  }
  const std::string what = argc > 1 ? argv[1] : "all";
  const double floodSeconds = argc > 2 ? std::stod(argv[2]) : 119;
  report = ::fdopen(::dup(1), "w");
  std::setvbuf(report, nullptr, _IOLBF, 0);
  const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  ::dup2(null, 1);
  testing_support::ScopedWorkDir dir;
  testing_support::writeFile("config.yaml",
                             "call_no: 010-0000-0000\nserver_address: 127.0.0.1:20000\nrest_api_endpoint: "
                             "http://127.0.0.1:8080/alarm\nrest_api_get_device: http://127.0.0.1:8080/device\n");
  if (auto err = loadConfig()) return std::fprintf(report, "config: %s\n", err->message.c_str()), 1;
  if (auto err = initLogger("kelvara.log")) return std::fprintf(report, "log: %s\n", err->message.c_str()), 1;
  auto server = listenAndServe(kHTTPPort);
  if (!server) return std::fprintf(report, "server: %s\n", server.error().message.c_str()), 1;
  NetNamespace wire;
  if (!wire.ready() || !buildWire(wire)) return 1;
  if (what == "all" || what == "status") status(5s);
  if (what == "all" || what == "slots") slots(wire, 10);
  if (what == "browser") {
    browser(std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(floodSeconds)));
  }
  if (what == "all" || what == "flood") {
    flood(wire, std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(floodSeconds)));
  }
  return 0;
}
