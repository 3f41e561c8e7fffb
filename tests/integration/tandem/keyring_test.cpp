// The credential store and the shared sign-out on a real Secret Service
// (gnome-keyring in a private D-Bus session, see with-keyring.sh) and the
// loopback HTTPS service.
#include <gtest/gtest.h>

#include <cstdio>

#include "brimo/credstore/store.h"
#include "brimo/tandem/context.h"
#include "brimo/tandem/device_lock.h"
#include "brimo/tandem/signin_dir.h"
#include "keyring_ctl.h"
#include "tls_fixture.h"

namespace {

using brimo::credstore::system_store;
using brimo::tandem::SharedRecord;
using brimo::tandem::SigninContext;
using brimo::tandem::SigninError;
using tandem_test::Answer;
using tandem_test::keyring;
using tandem_test::TestService;

// The direct store tests file their entries under this name; the record tests go through
// store_ids() instead. Entries outlive a test, so each test here first writes or removes what it
// relies on.
const std::string kService = "com.brimo.desktop.test";

// Returns what the command printed. The exit status is dropped and a failed popen gives an empty
// text, so a caller has to check the text itself.
std::string run_capture(const std::string& command) {
  std::string out;
  if (FILE* p = ::popen(command.c_str(), "r")) {
    char buf[512];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    ::pclose(p);
  }
  return out;
}

TEST(SecretService, StoreReadReplaceDelete) {
  auto& store = system_store();
  // An earlier test or run may have left an entry, so it is cleared before absence is checked.
  ASSERT_TRUE(store.remove(kService, "shared"));
  auto absent = store.read(kService, "shared");
  // The result has two layers: the outer one says whether the store could be read, the inner one
  // whether the entry exists.
  ASSERT_TRUE(absent.has_value()) << absent.error();
  EXPECT_FALSE(absent->has_value());

  ASSERT_TRUE(store.write(kService, "shared", "first \xc3\xa9"));
  ASSERT_TRUE(store.write(kService, "shared", "second"));
  ASSERT_TRUE(store.write(kService, "other", "third"));
  auto got = store.read(kService, "shared");
  ASSERT_TRUE(got.has_value()) << got.error();
  EXPECT_EQ(got->value_or(""), "second");

  // One item per (service, account), labelled "<account>.<service>".
  const std::string listing =
      run_capture("secret-tool search --all service " + kService + " account shared 2>/dev/null");
  EXPECT_NE(listing.find("label = shared." + kService), std::string::npos) << listing;
  // secret-tool heads each item with its path in brackets, so the first and last "[/" coincide
  // when one item is listed. An empty listing would pass this too, which is why the label is
  // checked first.
  EXPECT_EQ(listing.find("[/"), listing.rfind("[/")) << listing;

  ASSERT_TRUE(store.remove(kService, "shared"));
  got = store.read(kService, "shared");
  ASSERT_TRUE(got.has_value());
  EXPECT_FALSE(got->has_value());
  EXPECT_TRUE(store.remove(kService, "shared"));  // absent: still success
  // Deleting "shared" must match on the account as well as the service, or "other" would be gone
  // too.
  EXPECT_EQ(store.read(kService, "other")->value_or(""), "third");
}

TEST(SecretService, KeepsTheLengthLimit) {
  auto& store = system_store();
  // The limit is inclusive: 1280 bytes are stored, 1281 are refused.
  EXPECT_TRUE(store.write(kService, "shared", std::string(1280, 'x')));
  EXPECT_EQ(store.read(kService, "shared")->value_or("").size(), 1280u);
  const auto refused = store.write(kService, "shared", std::string(1281, 'x'));
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().find("longer"), std::string::npos);
  // The size is still 1280, so the refused write neither cut its text to fit nor touched the old
  // value.
  EXPECT_EQ(store.read(kService, "shared")->value_or("").size(), 1280u);
}

// A locked collection is not an empty one: reading, replacing and deleting
// all fail while it stays locked (here nobody can answer the unlock prompt),
// and the entry is still there once the keyring is unlocked again.
TEST(SecretService, ALockedCollectionIsNotAbsent) {
  auto& store = system_store();
  ASSERT_TRUE(store.write(kService, "shared", "kept"));
  keyring("lock");

  const auto read = store.read(kService, "shared");
  // The message is evaluated only when the assertion fails, that is when read holds a value, so
  // looking inside it is valid there.
  ASSERT_FALSE(read.has_value()) << "read as " << (read->has_value() ? **read : "absent");
  EXPECT_NE(read.error().find("locked"), std::string::npos) << read.error();
  const auto removed = store.remove(kService, "shared");
  EXPECT_FALSE(removed.has_value()) << "a delete that removed nothing counted as success";
  EXPECT_FALSE(store.write(kService, "shared", "replaced").has_value());

  // The same keyring started again, unlocked with the user's password.
  keyring("stop");
  keyring("start");
  const auto after = store.read(kService, "shared");
  ASSERT_TRUE(after.has_value()) << after.error();
  // Shows that the refused calls had no late effect: "replaced" would mean the write got through,
  // "(absent)" that the delete did.
  EXPECT_EQ(after->value_or("(absent)"), "kept");
}

// The Secret Service ended and started again under the same bus: this
// process reaches the new one at its next call.
TEST(SecretService, ARestartedServiceIsReachedAgain) {
  auto& store = system_store();
  // Writing and reading first makes this process talk to the old service, so the calls after the
  // restart start from a store already in use.
  ASSERT_TRUE(store.write(kService, "shared", "before"));
  ASSERT_EQ(store.read(kService, "shared")->value_or(""), "before");

  keyring("stop");
  keyring("start");
  const auto read = store.read(kService, "shared");
  ASSERT_TRUE(read.has_value()) << read.error();
  EXPECT_EQ(read->value_or("(absent)"), "before");
  // A restart comes before the read, the write and the remove in turn, so each kind of call has to
  // find the new service by itself rather than profit from an earlier one.
  keyring("stop");
  keyring("start");
  const auto written = store.write(kService, "shared", "after");
  EXPECT_TRUE(written.has_value()) << written.error();
  keyring("stop");
  keyring("start");
  EXPECT_TRUE(store.remove(kService, "shared"));
  EXPECT_FALSE(store.read(kService, "shared")->has_value());

  // Came back locked (started without the user's password, or started on
  // demand by the bus at the next call): locked, not absent.
  ASSERT_TRUE(store.write(kService, "shared", "kept"));
  for (const char* restart : {"start-locked", ""}) {
    SCOPED_TRACE(*restart ? restart : "on demand");
    keyring("stop");
    // When no start command is given, the read below is itself the call that brings the service
    // up.
    if (*restart) keyring(restart);
    const auto locked = store.read(kService, "shared");
    EXPECT_FALSE(locked.has_value()) << "read as " << (locked->has_value() ? **locked : "absent");
  }
}

TEST(SecretService, RecordRoundTrip) {
  const auto ids = brimo::tandem::store_ids();
  // The token holds '/', '+', '=' and '.', which must come back unchanged from the JSON text.
  const auto rec = SharedRecord::create("user-7", "tok/abc+def=ghi.jkl");
  ASSERT_TRUE(rec);
  ASSERT_TRUE(brimo::tandem::store_record(ids, rec->to_json()));
  const auto loaded = brimo::tandem::load_record(ids);
  ASSERT_TRUE(loaded.has_value()) << loaded.error();
  // Compares with the whole optional, so an absent record fails here as well.
  EXPECT_EQ(*loaded, rec);

  // A record text longer than the store allows is refused with its message.
  const auto big = SharedRecord::create(std::string(64, 'u'), std::string(1200, 't'));
  // The fields alone take 64 + 1200 = 1264 bytes, just under the 1280 the store accepts. The JSON
  // around them takes the text over, so the record can be created but not stored.
  ASSERT_TRUE(big);
  const auto refused = brimo::tandem::store_record(ids, big->to_json());
  ASSERT_FALSE(refused.has_value());
  EXPECT_FALSE(refused.error().empty());

  EXPECT_TRUE(brimo::tandem::delete_record(ids));
  EXPECT_FALSE(brimo::tandem::load_record(ids)->has_value());
  EXPECT_TRUE(brimo::tandem::delete_record(ids));
}

// A sign-in context on a temporary directory, the real credential store and
// the loopback service.
struct SignOut {
  // Declared before service and ctx because members are initialized in this order and ctx uses
  // both. mkdtemp fills in the X's in place, hence the local string.
  std::filesystem::path dir = [] {
    std::string pattern = (std::filesystem::temp_directory_path() / "tandem-so-XXXXXX").string();
    return std::filesystem::path(::mkdtemp(pattern.data()));
  }();
  TestService service;
  SigninContext ctx{dir / "signin", std::chrono::milliseconds(3000), brimo::tandem::store_ids(),
                    brimo::tandem::SigninClient({.origin = service.origin(),
                                                 .ca_file = tandem_test::test_pki().ca_file.string()})};
  SignOut() {
    Answer ok;
    ok.body = "{}";
    service.answer("/api/auth/logout", ok);
    // The credential store is shared by all these tests and outlives the temporary directory, so a
    // record left by another test is deleted here.
    EXPECT_TRUE(brimo::tandem::delete_record(ctx.ids));
  }
  ~SignOut() { std::filesystem::remove_all(dir); }
  void store(const std::string& token) {
    ASSERT_TRUE(brimo::tandem::store_record(ctx.ids, SharedRecord::create("u1", token)->to_json()));
  }
  // A failed read returns false like an absent record, but the EXPECT marks the test as failed, so
  // an error cannot pass for absence.
  bool record_present() {
    auto r = brimo::tandem::load_record(ctx);
    EXPECT_TRUE(r.has_value());
    return r && r->has_value();
  }
};

TEST(SharedSignOut, WithRecordLogsOutDeletesAndMarks) {
  SignOut s;
  s.store("refresh-token-0001");
  // Called without its namespace: the argument's type, SigninContext, lets the compiler find it.
  const auto result = forget_shared(s.ctx);
  ASSERT_TRUE(result.has_value());
  // The value tells whether there was a record to sign out; WithoutRecordStillMarks expects false.
  EXPECT_TRUE(*result);
  EXPECT_FALSE(s.record_present());
  const auto log = s.service.requests();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].path, "/api/auth/logout");
  // Compared as text, so the order of the keys and the lack of spaces count too.
  EXPECT_EQ(log[0].body, R"({"everywhere":true,"refreshToken":"refresh-token-0001"})");
  EXPECT_GT(brimo::tandem::read_signed_out_at(s.ctx.dir), 0);
  EXPECT_FALSE(std::filesystem::exists(s.ctx.dir / "device.lock"));
}

TEST(SharedSignOut, WithoutRecordStillMarks) {
  SignOut s;
  // The marker is planted before forget_shared runs, so the directory has to be made here.
  std::filesystem::create_directories(s.ctx.dir);
  std::filesystem::permissions(s.ctx.dir, std::filesystem::perms::owner_all);
  const std::int64_t before = brimo::tandem::now_ms() + 60'000;  // a marker from a fast clock
  std::FILE* f = std::fopen((s.ctx.dir / "signed-out-at").c_str(), "w");
  std::fprintf(f, "%lld\n", static_cast<long long>(before));
  std::fclose(f);
  const auto result = forget_shared(s.ctx);
  ASSERT_TRUE(result.has_value());
  EXPECT_FALSE(*result);
  EXPECT_TRUE(s.service.requests().empty());
  // The marker must rise even when the clock is behind it. With now at 1,000,000 the planted value
  // is 1,060,000 and the new one 1,060,001, not the current time.
  EXPECT_EQ(brimo::tandem::read_signed_out_at(s.ctx.dir), before + 1);
}

TEST(SharedSignOut, ServiceDownStillSignsOut) {
  SignOut s;
  s.store("refresh-token-0002");
  std::string gone;
  {
    // Started only to obtain a port that was just free; at the end of the scope nothing listens
    // there any more.
    TestService stopped;
    gone = stopped.origin();
  }
  s.ctx.client = brimo::tandem::SigninClient({.origin = gone, .ca_file = tandem_test::test_pki().ca_file.string()});
  const auto result = forget_shared(s.ctx);
  ASSERT_TRUE(result.has_value());
  // The logout request cannot be delivered, yet the record is deleted and the marker written: the
  // local sign-out does not depend on the service.
  EXPECT_TRUE(*result);
  EXPECT_FALSE(s.record_present());
  EXPECT_GT(brimo::tandem::read_signed_out_at(s.ctx.dir), 0);
}

TEST(SharedSignOut, LockHeldIsBusyAndNothingChanges) {
  SignOut s;
  s.store("refresh-token-0003");
  // Nothing in this test has made ctx.dir yet, so acquire has to create it. The lock stays in held
  // to the end, which keeps forget_shared out although it runs in the same process.
  auto held = brimo::tandem::DeviceLock::acquire(s.ctx.dir, std::chrono::seconds(3));
  ASSERT_TRUE(held.has_value());
  const auto result = forget_shared(s.ctx);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), SigninError::busy());
  EXPECT_EQ(code_text(result.error()), "busy");
  EXPECT_TRUE(s.record_present());
  EXPECT_TRUE(s.service.requests().empty());
  // 0 stands for no marker.
  EXPECT_EQ(brimo::tandem::read_signed_out_at(s.ctx.dir), 0);
  // The attempt that gave up must leave the holder's lock file in place.
  EXPECT_TRUE(std::filesystem::exists(s.ctx.dir / "device.lock"));
}

TEST(SharedSignOut, ALockedStoreIsNoVaultAndChangesNothing) {
  SignOut s;
  s.store("refresh-token-0004");
  // Locked only now, because the fixture's delete and the store call above need an open keyring.
  keyring("lock");
  const auto result = forget_shared(s.ctx);
  ASSERT_FALSE(result.has_value()) << "signed out with " << (*result ? "a record" : "no record");
  EXPECT_EQ(code_text(result.error()), "no-vault");
  EXPECT_TRUE(s.service.requests().empty()) << "no logout without the token";
  EXPECT_EQ(brimo::tandem::read_signed_out_at(s.ctx.dir), 0) << "no marker";
  EXPECT_FALSE(std::filesystem::exists(s.ctx.dir / "device.lock"));
  keyring("stop");
  // The record can be read again only once the keyring is unlocked, so the restart comes before
  // the last check.
  keyring("start");
  EXPECT_TRUE(s.record_present());
}

}  // namespace
