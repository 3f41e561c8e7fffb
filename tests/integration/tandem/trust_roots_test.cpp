// Where the sign-in client's connections get their trust roots from: the CA
// file is read once per process (and again only when it changes), so a new
// connection, or a new client, does not read it again; it can be read ahead
// of the first connection. Which certificates are trusted does not change.
#include <gtest/gtest.h>

#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include "brimo/tandem/net.h"
#include "tls_fixture.h"

namespace {

namespace fs = std::filesystem;
using brimo::tandem::NetError;
using brimo::tandem::SigninClient;
using tandem_test::TestService;

// A folder of the test's own.
class Folder {
 public:
  Folder() {
    std::string templ = (fs::temp_directory_path() / "brimo-roots-XXXXXX").string();
    if (::mkdtemp(templ.data()) == nullptr) ADD_FAILURE() << "mkdtemp failed";
    path_ = templ;
  }
  ~Folder() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Counts the times a file is opened by anyone (inotify's IN_OPEN), from now
// on. Its closes are watched too: the kernel merges an event into an
// identical one still unread, so back-to-back opens would count once.
class OpenCounter {
 public:
  explicit OpenCounter(const fs::path& file) : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    EXPECT_GE(fd_, 0) << "inotify_init1: " << std::strerror(errno);
    EXPECT_GE(::inotify_add_watch(fd_, file.c_str(), IN_OPEN | IN_CLOSE), 0) << "inotify_add_watch: " << std::strerror(errno);
  }
  ~OpenCounter() { ::close(fd_); }
  OpenCounter(const OpenCounter&) = delete;
  OpenCounter& operator=(const OpenCounter&) = delete;

  // The opens seen so far (the kernel queues each event at the open itself).
  int count() {
    alignas(inotify_event) char buffer[4096];
    for (;;) {
      const ssize_t n = ::read(fd_, buffer, sizeof buffer);
      if (n <= 0) break;
      for (ssize_t at = 0; at < n;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
        if (event->mask & IN_OPEN) ++opens_;
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      }
    }
    return opens_;
  }

 private:
  int fd_;
  int opens_ = 0;
};

// Replaces `to` by a copy of `from` the way package tools do: a new file
// renamed over the old one.
void replace_file(const fs::path& from, const fs::path& to) {
  const fs::path next = to.string() + ".new";
  fs::copy_file(from, next, fs::copy_options::overwrite_existing);
  fs::rename(next, to);
}

const fs::path kSystemRoots = "/etc/ssl/certs/ca-certificates.crt";

class TrustRoots : public ::testing::Test {
 protected:
  void SetUp() override {
    tandem_test::Answer ok;
    ok.body = R"({"token":"a","refreshToken":"r"})";
    service.answer("/api/auth/refresh", ok);
    fs::copy_file(tandem_test::test_pki().ca_file, roots);
  }

  // A refresh by a new client (so on a new connection) trusting `roots`.
  // How it failed; nullopt when it succeeded.
  std::optional<NetError> refresh_failure() {
    SigninClient client({.origin = service.origin(), .ca_file = roots.string()});
    auto tokens = brimo::tandem::refresh_tokens(client, "refresh-token");
    if (tokens) return std::nullopt;
    return tokens.error();
  }

  TestService service;
  Folder folder;
  // A file of its own per test, so that no earlier test has read it.
  fs::path roots = folder.path() / "roots.pem";
};

TEST_F(TrustRoots, TheCaFileIsReadOncePerProcess) {
  OpenCounter opens(roots);
  for (int i = 0; i < 3; ++i) {
    SigninClient client({.origin = service.origin(), .ca_file = roots.string()});
    // Two requests per client: the second one reuses the connection.
    ASSERT_TRUE(brimo::tandem::refresh_tokens(client, "first")) << "client " << i;
    ASSERT_TRUE(brimo::tandem::refresh_tokens(client, "second")) << "client " << i;
  }
  EXPECT_EQ(opens.count(), 1) << "three clients, three connections, one read of the CA file";
  EXPECT_EQ(service.requests().size(), 6u);
}

TEST_F(TrustRoots, APreloadServesTheFirstConnection) {
  {
    OpenCounter opens(roots);
    std::jthread preload = brimo::tandem::preload_trust_roots({.origin = service.origin(), .ca_file = roots.string()});
    ASSERT_TRUE(preload.joinable());
    // A connection made while the file is read waits for that reading.
    EXPECT_EQ(refresh_failure(), std::nullopt);
    preload.join();
    EXPECT_EQ(opens.count(), 1);
  }
  OpenCounter opens(roots);
  EXPECT_EQ(refresh_failure(), std::nullopt);
  EXPECT_EQ(opens.count(), 0);
}

TEST_F(TrustRoots, AChangedCaFileIsReadAgain) {
  ASSERT_EQ(refresh_failure(), std::nullopt);
  // Replaced by the system's roots, which do not include the test CA.
  replace_file(kSystemRoots, roots);
  EXPECT_EQ(refresh_failure(), NetError::Unavailable);
  replace_file(tandem_test::test_pki().ca_file, roots);
  EXPECT_EQ(refresh_failure(), std::nullopt);
  // Rewritten in place (same file, other size).
  {
    std::ofstream out(roots, std::ios::binary | std::ios::trunc);
    out << std::ifstream(kSystemRoots, std::ios::binary).rdbuf();
  }
  EXPECT_EQ(refresh_failure(), NetError::Unavailable);
}

TEST_F(TrustRoots, AMissingCaFileFailsUntilItIsThere) {
  fs::remove(roots);
  EXPECT_EQ(refresh_failure(), NetError::Unavailable);
  {
    // A file without a certificate trusts nothing.
    std::ofstream(roots) << "no certificate here\n";
  }
  EXPECT_EQ(refresh_failure(), NetError::Unavailable);
  replace_file(tandem_test::test_pki().ca_file, roots);
  EXPECT_EQ(refresh_failure(), std::nullopt);
  EXPECT_EQ(service.requests().size(), 1u) << "no request goes out without its trust roots";
}

}  // namespace
