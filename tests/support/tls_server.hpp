#pragma once
// TLS for tests: a throw-away certificate authority made with the openssl tool, a trust
// store of the test namespace's own that holds only its root, and a TLS front that
// decrypts connections and hands them on to a plain FakeHttpServer.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <string>

#include "support/loopback_listener.hpp"

namespace testing_support {

// The certificates a test server can show.
enum class TestCertificate {
  Good,         // for 127.0.0.1, issued by the trusted test root
  UnknownRoot,  // for 127.0.0.1, issued by a root nobody trusts
  WrongName,    // for wrong.example only, issued by the trusted test root
};

// The test certificate authority, made once per process in a temporary directory.
struct TestPki {
  std::filesystem::path dir;
  std::filesystem::path trustedRoot;  // PEM of the root that trustTestRoot() installs

  // The PEM files of `which`: {certificate chain, key}.
  std::filesystem::path certificate(TestCertificate which) const;
  std::filesystem::path key(TestCertificate which) const;
};

// Makes the test authority on first use; throws std::runtime_error when openssl fails.
const TestPki& testPki();

// Puts a tmpfs over /etc/ssl/certs holding only the test root as the system's CA bundle,
// so that libcurl trusts it and nothing else. Only inside the test namespace (the mount
// is the namespace's own and ends with it); throws std::runtime_error elsewhere.
void trustTestRootOnly();

// Accepts TLS on 127.0.0.1 and relays each connection, decrypted, to 127.0.0.1:backendPort.
class TlsFront {
 public:
  explicit TlsFront(std::uint16_t backendPort, TestCertificate shown = TestCertificate::Good);
  ~TlsFront();
  TlsFront(const TlsFront&) = delete;
  TlsFront& operator=(const TlsFront&) = delete;

  // The certificate shown to connections accepted from now on.
  void show(TestCertificate which) { shown_ = which; }
  std::uint16_t port() const { return listener_.port(); }
  // "https://127.0.0.1:<port>" followed by `path`.
  std::string url(const std::string& path = "/") const;
  // Handshakes that failed (the client refused the certificate, or hung up).
  int failedHandshakes() const { return failedHandshakes_; }

 private:
  void serve(int fd);

  std::uint16_t backendPort_;
  std::atomic<TestCertificate> shown_;
  std::atomic<int> failedHandshakes_{0};
  LoopbackListener listener_;  // last: its threads use the members above
};

}  // namespace testing_support
