#include "support/tls_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <stdexcept>

#include "support/test_support.hpp"

namespace testing_support {
namespace {

namespace fs = std::filesystem;

const char* stem(TestCertificate which) {
  switch (which) {
    case TestCertificate::Good: return "good";
    case TestCertificate::UnknownRoot: return "unknown-root";
    case TestCertificate::WrongName: return "wrong-name";
  }
  return "good";
}

void run(const std::string& command) {
  if (std::system((command + " >/dev/null 2>&1").c_str()) != 0)
    throw std::runtime_error("test certificates: failed: " + command);
}

void writeText(const fs::path& path, const std::string& text) {
  std::ofstream out(path);
  out << text;
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

// A root of its own (self-signed CA) in dir/<name>.pem and .key.
void makeRoot(const fs::path& dir, const std::string& name, const std::string& commonName) {
  const fs::path config = dir / (name + ".cnf");
  writeText(config, "[req]\ndistinguished_name=dn\nprompt=no\nx509_extensions=ca\n[dn]\nCN=" + commonName +
                        "\n[ca]\nbasicConstraints=critical,CA:TRUE\nkeyUsage=critical,keyCertSign,cRLSign\n"
                        "subjectKeyIdentifier=hash\n");
  const std::string base = (dir / name).string();
  run("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 3 -config " + config.string() +
      " -keyout " + base + ".key -out " + base + ".pem");
}

// A server certificate for `subjectAltName`, issued by the root `issuer`; its PEM holds
// the certificate only (the root is what the client must know).
void makeServer(const fs::path& dir, const std::string& name, const std::string& issuer,
                const std::string& subjectAltName, int serial) {
  const std::string base = (dir / name).string();
  const std::string ca = (dir / issuer).string();
  const fs::path extensions = dir / (name + ".ext");
  writeText(extensions, "subjectAltName=" + subjectAltName +
                            "\nbasicConstraints=critical,CA:FALSE\nextendedKeyUsage=serverAuth\n"
                            "keyUsage=critical,digitalSignature\n");
  run("openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj /CN=kelvara-test-server "
      "-keyout " +
      base + ".key -out " + base + ".csr");
  run("openssl x509 -req -days 2 -in " + base + ".csr -CA " + ca + ".pem -CAkey " + ca + ".key -set_serial " +
      std::to_string(serial) + " -extfile " + extensions.string() + " -out " + base + ".pem");
}

TestPki makePki() {
  char pattern[] = "/tmp/kelvara-test-pki-XXXXXX";
  if (!::mkdtemp(pattern)) throw std::runtime_error(std::string("mkdtemp: ") + std::strerror(errno));
  TestPki pki{.dir = pattern, .trustedRoot = fs::path(pattern) / "root.pem"};
  makeRoot(pki.dir, "root", "Kelvara test root");
  makeRoot(pki.dir, "other-root", "Kelvara untrusted test root");
  makeServer(pki.dir, stem(TestCertificate::Good), "root", "IP:127.0.0.1", 1);
  makeServer(pki.dir, stem(TestCertificate::UnknownRoot), "other-root", "IP:127.0.0.1", 2);
  makeServer(pki.dir, stem(TestCertificate::WrongName), "root", "DNS:wrong.example", 3);
  return pki;
}

void removePki() {
  std::error_code ignored;
  fs::remove_all(testPki().dir, ignored);
}

bool sendAll(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

using SslContext = std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)>;
using SslConnection = std::unique_ptr<SSL, decltype(&SSL_free)>;

}  // namespace

fs::path TestPki::certificate(TestCertificate which) const { return dir / (std::string(stem(which)) + ".pem"); }
fs::path TestPki::key(TestCertificate which) const { return dir / (std::string(stem(which)) + ".key"); }

const TestPki& testPki() {
  static const TestPki pki = makePki();
  // Registered after the record is made, so it runs before the record is destroyed.
  static const bool removedAtExit = std::atexit(removePki) == 0;
  (void)removedAtExit;
  return pki;
}

void trustTestRootOnly() {
  static std::once_flag once;
  std::call_once(once, [] {
    // Never on the host: the mount must belong to the throw-away namespace.
    if (!insideTestNamespace()) throw std::runtime_error("the test trust store needs the test namespace");
    const std::string root = readFile(testPki().trustedRoot);
    if (::mount("tmpfs", "/etc/ssl/certs", "tmpfs", 0, "mode=0755") != 0)
      throw std::runtime_error(std::string("mount /etc/ssl/certs: ") + std::strerror(errno));
    writeFile("/etc/ssl/certs/ca-certificates.crt", root);
  });
}

TlsFront::TlsFront(std::uint16_t backendPort, TestCertificate shown)
    : backendPort_(backendPort), shown_(shown), listener_("TLS front", [this](int fd) { serve(fd); }) {
  testPki();  // made here, so that a failing openssl fails the test at once
}

TlsFront::~TlsFront() = default;

std::string TlsFront::url(const std::string& path) const {
  return "https://127.0.0.1:" + std::to_string(listener_.port()) + path;
}

void TlsFront::serve(const int fd) {
  // OpenSSL writes with write(2): a client that hung up must not end the test program.
  sigset_t pipe;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
  int backend = -1;
  {
    const TestCertificate which = shown_;
    SslContext context(SSL_CTX_new(TLS_server_method()), SSL_CTX_free);
    SslConnection ssl(nullptr, SSL_free);
    if (context && SSL_CTX_use_certificate_chain_file(context.get(), testPki().certificate(which).c_str()) == 1 &&
        SSL_CTX_use_PrivateKey_file(context.get(), testPki().key(which).c_str(), SSL_FILETYPE_PEM) == 1)
      ssl.reset(SSL_new(context.get()));
    if (!ssl || SSL_set_fd(ssl.get(), fd) != 1 || SSL_accept(ssl.get()) != 1) {
      ++failedHandshakes_;
      ERR_clear_error();
    } else if (const int onward = listener_.connectOnward(backendPort_); onward >= 0) {
      backend = onward;
      char buffer[16 * 1024];
      for (;;) {
        pollfd fds[2] = {{fd, POLLIN, 0}, {backend, POLLIN, 0}};
        if (SSL_pending(ssl.get()) == 0 && ::poll(fds, 2, -1) < 0) {
          if (errno == EINTR) continue;
          break;
        }
        if (SSL_pending(ssl.get()) > 0 || fds[0].revents != 0) {
          const int n = SSL_read(ssl.get(), buffer, sizeof buffer);
          if (n <= 0 || !sendAll(backend, buffer, static_cast<std::size_t>(n))) break;
        }
        if (fds[1].revents != 0) {
          const ssize_t n = ::recv(backend, buffer, sizeof buffer, 0);
          if (n <= 0 || SSL_write(ssl.get(), buffer, static_cast<int>(n)) <= 0) break;
        }
      }
      SSL_shutdown(ssl.get());
      ERR_clear_error();
    }
  }
  if (backend >= 0) listener_.close(backend);
}

}  // namespace testing_support
