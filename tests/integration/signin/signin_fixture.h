// Common ground of the sign-in module's integration tests: the sign-in
// library's loopback HTTPS service (tls_fixture.h), a sign-in directory of
// the test's own, the real credential store (gnome-keyring in the test's
// private D-Bus session) and the secrets that must never appear in output.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "brimo/tandem/record.h"
#include "signin/core.h"
#include "test_support.h"
#include "tls_fixture.h"

namespace signin_test {

using tandem_test::Answer;

// Secrets the tests hand out; none may show in a line the shell writes.
inline const std::string kStoredRefresh = "stored-refresh-token-0001";
inline const std::string kRotatedRefresh = "rotated-refresh-token-0002";
inline const std::string kAccess = "access-token-for-the-ticket";
inline const std::string kTicket = "one-time-ticket-0123456789";
inline const std::string kSessionAccess = "session-access-token-77";
inline const std::string kSessionRefresh = "session-refresh-token-0003";
inline const std::vector<std::string> kSecrets = {kStoredRefresh, kRotatedRefresh, kAccess,
                                                  kTicket,        kSessionAccess,  kSessionRefresh};

inline Answer json_answer(int status, std::string body) {
  Answer a;
  a.status = status;
  a.body = std::move(body);
  return a;
}

class SigninIntegration : public ::testing::Test {
 protected:
  tandem_test::TempDir tmp;
  std::filesystem::path dir = tmp.path() / "signin";
  tandem_test::ScopedEnv dir_env{"BRIMO_SIGNIN_DIR", dir.string()};
  tandem_test::ScopedEnv on{"BRIMO_SHARED_SIGNIN", std::nullopt};
  tandem_test::TestService service;
  brimo::tandem::StoreIds ids = brimo::tandem::store_ids();

  void SetUp() override {
    brimo::signin::LAST_SIGNOUT_SEEN.exchange(0);
    brimo::signin::set_context_overrides(
        {.client = {.origin = service.origin(), .ca_file = ca_file()}, .store = nullptr});
    ASSERT_TRUE(brimo::tandem::delete_record(ids));
    service.answer("/api/auth/logout", json_answer(200, "{}"));
  }
  void TearDown() override {
    (void)brimo::tandem::delete_record(ids);
    brimo::signin::set_context_overrides({});
  }

  static std::string ca_file() { return tandem_test::test_pki().ca_file.string(); }

  void store(const std::string& user, const std::string& token) {
    const auto record = brimo::tandem::SharedRecord::create(user, token);
    ASSERT_TRUE(record);
    ASSERT_TRUE(brimo::tandem::store_record(ids, record->to_json()));
  }
  // The stored record; none when absent (a store failure fails the test).
  std::optional<brimo::tandem::SharedRecord> stored() {
    auto loaded = brimo::tandem::load_record(ids);
    EXPECT_TRUE(loaded.has_value()) << loaded.error();
    return loaded ? *loaded : std::nullopt;
  }
  std::vector<std::string> paths() {
    std::vector<std::string> out;
    for (const auto& r : service.requests()) out.push_back(r.path);
    return out;
  }
  // A lock file of another shell, young enough not to count as abandoned.
  void hold_lock() {
    std::filesystem::create_directories(dir);
    tandem_test::write_file(dir / "device.lock", "99999\n");
  }
};

inline void expect_no_secrets(const std::string& output) {
  for (const auto& secret : kSecrets) {
    EXPECT_THAT(output, ::testing::Not(::testing::HasSubstr(secret)));
  }
}

}  // namespace signin_test
