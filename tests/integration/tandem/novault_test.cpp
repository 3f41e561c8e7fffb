// Without a Secret Service (a private D-Bus session that cannot start one,
// see without-secret-service.sh, or no session bus at all) every store call
// fails with a text, quickly, and the shared sign-out reports "no-vault".
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>

#include "brimo/credstore/store.h"
#include "brimo/tandem/context.h"
#include "brimo/tandem/signin_dir.h"
#include "tls_fixture.h"

namespace {

using brimo::credstore::system_store;
using std::chrono::seconds;

// Tries a read, a write and a delete in turn. The ASSERTs guard the error() calls after them,
// which are valid only on a failed result.
void expect_all_calls_fail() {
  auto& store = system_store();
  const auto start = std::chrono::steady_clock::now();
  const auto read = store.read("com.brimo.desktop.test", "shared");
  ASSERT_FALSE(read.has_value());
  EXPECT_FALSE(read.error().empty());
  const auto write = store.write("com.brimo.desktop.test", "shared", "x");
  ASSERT_FALSE(write.has_value());
  EXPECT_FALSE(write.error().empty());
  const auto remove = store.remove("com.brimo.desktop.test", "shared");
  ASSERT_FALSE(remove.has_value());
  EXPECT_FALSE(remove.error().empty());
  // The 30 seconds cover the three calls together, not each one.
  EXPECT_LT(std::chrono::steady_clock::now() - start, seconds(30));
}

TEST(NoSecretService, StoreCallsFailWithText) {
  // With a bus address set, the failure comes from the missing service and not from a missing bus.
  ASSERT_NE(std::getenv("DBUS_SESSION_BUS_ADDRESS"), nullptr);
  expect_all_calls_fail();
  // Read once more because the helper hands back no error text to look at.
  const auto read = system_store().read("com.brimo.desktop.test", "shared");
  EXPECT_NE(read.error().find("Secret Service"), std::string::npos) << read.error();
}

// The environment changes last for the rest of the process, so StoreCallsFailWithText, which needs
// the bus address, has to run before this test.
TEST(NoSecretService, NoSessionBusAtAll) {
  ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
  ::setenv("XDG_RUNTIME_DIR", "/nonexistent-runtime-dir", 1);
  ::setenv("DISPLAY", ":99", 1);  // must not lead to an X11 autolaunch
  expect_all_calls_fail();
}

TEST(NoSecretService, SharedSignOutIsNoVaultAndChangesNothing) {
  std::string pattern = (std::filesystem::temp_directory_path() / "tandem-nv-XXXXXX").string();
  const std::filesystem::path dir = ::mkdtemp(pattern.data());
  tandem_test::TestService service;
  // No record is cleared or stored beforehand, since those calls would fail here themselves.
  brimo::tandem::SigninContext ctx{
      dir, std::chrono::milliseconds(3000), brimo::tandem::store_ids(),
      brimo::tandem::SigninClient({.origin = service.origin(),
                                   .ca_file = tandem_test::test_pki().ca_file.string()})};
  const auto result = forget_shared(ctx);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(code_text(result.error()), "no-vault");
  // The sign-out must stop before its first lasting step: no marker, no logout request and no lock
  // file left behind.
  EXPECT_EQ(brimo::tandem::read_signed_out_at(dir), 0);
  EXPECT_TRUE(service.requests().empty());
  EXPECT_FALSE(std::filesystem::exists(dir / "device.lock"));
  std::filesystem::remove_all(dir);
}

}  // namespace
