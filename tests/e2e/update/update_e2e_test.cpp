// The update commands end to end: the test panel in the real shell downloads
// an installer from the fixture service, hands it over in base64 chunks,
// listens to "brimo://update-progress" and asks the shell to start it. The
// installers are a tiny PE signed at test time by a test CA with publisher
// "Brimo", and tampered, unsigned, wrong-CA and wrong-signer copies of it.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "brimo/e2e/e2e.h"
#include "brimo/settings.h"

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using brimo::e2e::Answer;
using brimo::e2e::E2eTest;
using brimo::e2e::Process;
using nlohmann::json;

namespace {

constexpr std::string_view kBundle = "/etc/ssl/certs/ca-certificates.crt";
constexpr std::string_view kSignatureError = "installer signature could not be verified";

// Page helpers shared by the scenarios.
const std::string kHelpers = R"(
const progress = [];
await listen('brimo://update-progress', (e) => {
  progress.push(JSON.stringify(e.payload));
  fixture.log('brimo://update-progress', progress[progress.length - 1]);
});
function b64(bytes) {
  let s = '';
  for (let i = 0; i < bytes.length; i++) s += String.fromCharCode(bytes[i]);
  return btoa(s);
}
async function download(path) {
  const r = await fetch(path, {cache: 'no-store'});
  if (!r.ok) throw new Error('download ' + path + ': ' + r.status);
  return new Uint8Array(await r.arrayBuffer());
}
// Hands `bytes` over in chunks of `size`; the replies in order.
async function send(bytes, size) {
  const replies = [];
  for (let i = 0; i < bytes.length; i += size) {
    replies.push(await invoke('brimo_update_chunk', {data: b64(bytes.subarray(i, i + size))}));
  }
  return replies;
}
)";

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void write_file(const fs::path& p, std::string_view text, std::ios::openmode mode = std::ios::trunc) {
  std::ofstream out(p, std::ios::binary | mode);
  out << text;
}

// {"received":R,"total":T,"percent":P} as the page must see it, the percent
// rounded half up in integers.
std::string progress_text(std::uint64_t received, std::uint64_t total) {
  const long long percent = total == 0 ? -1 : std::min<std::uint64_t>((200 * received + total) / (2 * total), 100);
  return R"({"received":)" + std::to_string(received) + R"(,"total":)" + std::to_string(total) +
         R"(,"percent":)" + std::to_string(percent) + "}";
}

class Update : public E2eTest {
 protected:
  fs::path tmpdir() const { return env("TMPDIR"); }
  // The sandbox's XDG_RUNTIME_DIR is a private folder of this user, so the
  // update folder is in there.
  fs::path folder() const { return fs::path(env("XDG_RUNTIME_DIR")) / "brimo-update"; }
  // The per-user update folder in the temporary directory, used when there
  // is no XDG_RUNTIME_DIR.
  fs::path temp_folder() const { return tmpdir() / ("brimo-update-" + std::to_string(::geteuid())); }
  fs::path cmd_log() const { return brimo::e2e::sandbox_tmp() / "cmd.log"; }

  // The shell, with the stand-in programs first on PATH.
  bool start(const brimo::e2e::Env& more = {}) {
    brimo::e2e::Env env = brimo::e2e::stubs_env();
    env["BRIMO_SHARED_SIGNIN"] = "0";
    for (const auto& [name, value] : more) env[name] = value;
    return launch({}, env);
  }

  // A stand-in `cmd` that records each start (its arguments, one a line,
  // then "--") in cmd.log.
  void add_cmd() {
    auto stub = brimo::e2e::write_stub("cmd", "{ printf '%s\\n' \"$@\"; echo '--'; } >> '" + cmd_log().string() + "'");
    ASSERT_TRUE(stub) << stub.error();
  }

  json report(std::string_view name) {
    auto r = service.wait_report(name, brimo::e2e::kPageTimeout, shell_exited());
    EXPECT_TRUE(r) << "no report " << name;
    return r ? *r : json();
  }
  // The page's last report, sent as the shell is about to exit: waited for
  // without giving up at the exit, since it may still be on its way.
  json last_report(std::string_view name) {
    auto r = service.wait_report(name, brimo::e2e::kStepTimeout);
    EXPECT_TRUE(r) << "no report " << name;
    return r ? *r : json();
  }


  void serve(const std::string& path, std::string bytes) {
    Answer a;
    a.body = std::move(bytes);
    a.content_type = "application/octet-stream";
    service.set_answer(path, std::move(a));
  }

  // Makes the signed installers with the codesign fixture script and lets
  // the shell's trusted roots (the system bundle) include the signing test
  // CA. Inside the sandbox the bundle is a bind mount of the sandbox's own
  // copy; the CA is appended only after checking that the path really is
  // that copy, so the machine's bundle is never written.
  fs::path make_installers() {
    const fs::path dir = brimo::e2e::sandbox_tmp() / "installers";
    auto maker = Process::start("bash", {BRIMO_MAKE_INSTALLERS, dir.string()});
    EXPECT_TRUE(maker) << maker.error();
    if (!maker) return dir;
    auto done = maker->wait(180s);
    EXPECT_TRUE(done && done->success()) << maker->out() << maker->err();

    EXPECT_EQ(brimo::settings::kTrustedRoots, kBundle);
    const fs::path copy = brimo::e2e::sandbox_tmp() / "ca-bundle.crt";
    struct stat bundle {}, own {};
    const bool same = ::stat(std::string(kBundle).c_str(), &bundle) == 0 && ::stat(copy.c_str(), &own) == 0 &&
                      bundle.st_dev == own.st_dev && bundle.st_ino == own.st_ino;
    EXPECT_TRUE(same) << kBundle << " is not the sandbox's copy " << copy << "; not touching it";
    if (same) write_file(kBundle, "\n" + read_file(dir / "ca.pem"), std::ios::app);
    return dir;
  }

  // Waits until the stand-in `cmd` has recorded `starts` starts; its log.
  std::string wait_cmd_log(int starts) {
    for (auto end = std::chrono::steady_clock::now() + brimo::e2e::kStepTimeout;
         std::chrono::steady_clock::now() < end; std::this_thread::sleep_for(50ms)) {
      const std::string log = read_file(cmd_log());
      int n = 0;
      for (auto at = log.find("--\n"); at != std::string::npos; at = log.find("--\n", at + 1)) ++n;
      if (n >= starts) return log;
    }
    ADD_FAILURE() << "cmd was not started " << starts << " time(s)";
    return read_file(cmd_log());
  }

  // The shell ends by itself with `code` (after the installer was started).
  void expect_exit(int code) {
    ASSERT_TRUE(shell);
    auto status = shell->wait(brimo::e2e::kStepTimeout);
    ASSERT_TRUE(status) << "the shell did not exit";
    EXPECT_TRUE(status->exited && status->code == code) << status->describe();
  }
};

// The whole way through the page: progress events with their exact texts,
// the file on disk, a start that fails without `cmd` (the shell stays), then
// a start through `cmd` as the launcher table says and the exit with 0.
TEST_F(Update, SignedInstallerDownloadedInChunksIsVerifiedAndStarted) {
  const fs::path installers = make_installers();
  const std::string good = read_file(installers / "good.exe");
  ASSERT_GT(good.size(), 1024u);
  serve("/files/BrimoSetup.exe", good);

  service.set_scenario(kHelpers + R"(
    // The size of the example: 64 KiB of 1 MiB.
    const big = await invoke('brimo_update_begin', {filename: 'big.exe', total: 1048576});
    const zeros = await invoke('brimo_update_chunk', {data: b64(new Uint8Array(65536))});
    await waitFor(() => progress.length >= 1, 20000);

    const bytes = await download('/files/BrimoSetup.exe');
    const begun = await invoke('brimo_update_begin',
                               {filename: 'C:\\Users\\x\\Downloads\\Brimo Setup (1).exe', total: bytes.length});
    const sent = await send(bytes, 1024);
    await waitFor(() => progress.length >= 1 + sent.length, 20000);
    await report('download', {big, zeros, begun, sent, progress});

    const without = await invoke('brimo_update_install');
    fixture.log('brimo_update_install:', without);
    await report('install-without-cmd', without);
    await sleep(3000);
    await report('alive', await invoke('tts_available'));
    await gate('cmd');
    await report('install', await invoke('brimo_update_install'));
  )");
  ASSERT_TRUE(start());

  const json got = report("download");
  const std::string path = (folder() / "BrimoSetup1.exe").string();
  EXPECT_EQ(got["big"], (json{{"ok", (folder() / "big.exe").string()}}));
  EXPECT_EQ(got["zeros"], (json{{"ok", 65536}}));
  EXPECT_EQ(got["begun"], (json{{"ok", path}}));
  std::vector<std::string> texts{R"({"received":65536,"total":1048576,"percent":6})"};
  json sent = json::array();
  for (std::uint64_t at = 1024;; at += 1024) {
    const std::uint64_t received = std::min<std::uint64_t>(at, good.size());
    sent.push_back({{"ok", received}});
    texts.push_back(progress_text(received, good.size()));
    if (received == good.size()) break;
  }
  EXPECT_EQ(got["sent"], sent);
  EXPECT_EQ(got["progress"], json(texts));
  EXPECT_EQ(read_file(path), good);
  EXPECT_EQ(fs::file_size(folder() / "big.exe"), 65536u);
  EXPECT_EQ(fs::status(folder()).permissions() & fs::perms::all, fs::perms::owner_all);

  // No `cmd` on this platform: the start fails, the shell goes on.
  const json without = report("install-without-cmd");
  ASSERT_TRUE(without.contains("err")) << without;
  const std::string err = without["err"];
  EXPECT_TRUE(err.starts_with("Failed to start installer: ") && err.size() > 27) << err;
  EXPECT_TRUE(report("alive").contains("ok"));
  EXPECT_TRUE(shell->running()) << "the shell exited after a failed installer start";
  snap("after-failed-start");

  add_cmd();
  service.open_gate("cmd");
  EXPECT_EQ(last_report("install"), (json{{"ok", path}}));
  EXPECT_EQ(wait_cmd_log(1), "/C\nstart\n\n" + path + "\n/S\n/UPDATE\n/R\n--\n");
  expect_exit(0);
}

// Every file whose signature does not hold, and kinds without a check here,
// are refused with the signature error and nothing is started; the good one
// is started afterwards in the same shell (the refusals are not a broken trust
// setup).
TEST_F(Update, InstallersWithoutAValidSignatureStartNothing) {
  const fs::path installers = make_installers();
  for (const char* name : {"good", "tampered", "unsigned", "wrong-ca", "wrong-signer", "near-miss"}) {
    serve(std::string("/files/") + name + ".exe", read_file(installers / (std::string(name) + ".exe")));
  }
  add_cmd();

  service.set_scenario(kHelpers + R"(
    const refused = {};
    const files = [['tampered', 'tampered.exe'], ['unsigned', 'unsigned.exe'], ['wrong-ca', 'wrong-ca.exe'],
                   ['wrong-signer', 'wrong-signer.exe'], ['near-miss', 'near-miss.exe'],
                   ['good', 'BrimoSetup.AppImage'], ['good', 'BrimoSetup.deb']];
    for (const [file, name] of files) {
      const bytes = await download('/files/' + file + '.exe');
      const begun = await invoke('brimo_update_begin', {filename: name, total: bytes.length});
      const sent = await send(bytes, 4096);
      refused[name] = {begun, last: sent[sent.length - 1], install: await invoke('brimo_update_install')};
    }
    await report('refused', refused);
    await gate('good');
    const bytes = await download('/files/good.exe');
    await invoke('brimo_update_begin', {filename: 'BrimoSetup.exe', total: bytes.length});
    await send(bytes, 4096);
    await report('good', await invoke('brimo_update_install'));
  )");
  ASSERT_TRUE(start());

  const json refused = report("refused");
  for (const char* file : {"tampered", "unsigned", "wrong-ca", "wrong-signer", "near-miss"}) {
    const std::string name = std::string(file) + ".exe";
    const std::string bytes = read_file(installers / name);
    const json& r = refused[name];
    EXPECT_EQ(r["begun"], (json{{"ok", (folder() / name).string()}})) << name;
    EXPECT_EQ(r["last"], (json{{"ok", bytes.size()}})) << name;
    EXPECT_EQ(r["install"], (json{{"err", kSignatureError}})) << name;
    EXPECT_EQ(read_file(folder() / name), bytes) << name;
  }
  for (const char* name : {"BrimoSetup.AppImage", "BrimoSetup.deb"}) {
    EXPECT_EQ(refused[name]["install"], (json{{"err", kSignatureError}})) << name;
  }
  EXPECT_FALSE(fs::exists(cmd_log())) << read_file(cmd_log());
  EXPECT_TRUE(shell->running());

  service.open_gate("good");
  const std::string path = (folder() / "BrimoSetup.exe").string();
  EXPECT_EQ(last_report("good"), (json{{"ok", path}}));
  EXPECT_EQ(wait_cmd_log(1), "/C\nstart\n\n" + path + "\n/S\n/UPDATE\n/R\n--\n");
  expect_exit(0);
}

// The errors a page can cause, in the order a page meets them.
TEST_F(Update, PageErrorsAreReportedAndLeaveTheDownloadAsItWas) {
  add_cmd();
  // A second window of the shell on another panel of the host listens too.
  service.set_scenario("second", kHelpers + R"(
    await report('second-listening', true);
    await waitFor(() => progress.length >= 2, 60000);
    await report('second-progress', progress);
  )");
  service.set_scenario(kHelpers + R"(
    await invoke('brimo_open_window', {url: 'https://panel.brimo.test/app/second', label: 'brimo-battle-2'});
    await gate('second');
    const r = {};
    r.chunkFirst = await invoke('brimo_update_chunk', {data: 'QUJD'});
    r.installFirst = await invoke('brimo_update_install');
    r.dots = await invoke('brimo_update_begin', {filename: ' . . '});
    r.long = await invoke('brimo_update_begin', {filename: 'a'.repeat(125) + '.exe'});
    r.longest = await invoke('brimo_update_begin', {filename: 'a'.repeat(124) + '.exe'});
    r.zip = await invoke('brimo_update_begin', {filename: 'setup.zip'});
    r.nonAscii = await invoke('brimo_update_begin', {filename: '\u0646\u0635\u0628.exe'});
    r.noName = await invoke('brimo_update_begin', {});
    r.negative = await invoke('brimo_update_begin', {filename: 'negative.exe', total: -1});
    r.fraction = await invoke('brimo_update_begin', {filename: 'fraction.exe', total: 1.5});
    r.short = await invoke('brimo_update_begin', {filename: 'short.exe', total: 12});
    r.bad64 = await invoke('brimo_update_chunk', {data: 'QUJD!'});
    r.noData = await invoke('brimo_update_chunk', {});
    r.ten = await invoke('brimo_update_chunk', {data: 'QUJDREVG\nR0hJSg=='});
    r.mismatch = await invoke('brimo_update_install');
    r.changed = await invoke('brimo_update_begin', {filename: 'changed.msi', total: null});
    r.three = await invoke('brimo_update_chunk', {data: 'QUJD'});
    await waitFor(() => progress.length >= 2, 20000);
    r.progress = progress;
    await report('before-change', r);
    await gate('changed');
    await report('after-change', await invoke('brimo_update_install'));
  )");
  ASSERT_TRUE(start());
  EXPECT_EQ(report("second-listening"), true);
  service.open_gate("second");

  const json r = report("before-change");
  const json none = {{"err", "no download in progress"}};
  const json bad_name = {{"err", "bad installer name"}};
  const json bad_kind = {{"err", "unsupported installer kind"}};
  EXPECT_EQ(r["chunkFirst"], none);
  EXPECT_EQ(r["installFirst"], none);
  EXPECT_EQ(r["dots"], bad_name);
  EXPECT_EQ(r["long"], bad_name);
  EXPECT_EQ(r["longest"], (json{{"ok", (folder() / (std::string(124, 'a') + ".exe")).string()}}));
  EXPECT_EQ(r["zip"], bad_kind);
  EXPECT_EQ(r["nonAscii"], bad_kind);
  EXPECT_EQ(r["noName"], (json{{"err", "invalid args `filename` for command `brimo_update_begin`: "
                                       "command brimo_update_begin missing required key filename"}}));
  const std::string negative = r["negative"].value("err", "");
  EXPECT_TRUE(negative.starts_with("invalid args `total` for command `brimo_update_begin`: ")) << r["negative"];
  const std::string fraction = r["fraction"].value("err", "");
  EXPECT_TRUE(fraction.starts_with("invalid args `total` for command `brimo_update_begin`: ")) << r["fraction"];
  EXPECT_FALSE(fs::exists(folder() / "negative.exe"));
  EXPECT_FALSE(fs::exists(folder() / "fraction.exe"));
  EXPECT_EQ(r["short"], (json{{"ok", (folder() / "short.exe").string()}}));
  EXPECT_EQ(r["bad64"], (json{{"err", "bad base64"}}));
  EXPECT_EQ(r["noData"], (json{{"err", "invalid args `data` for command `brimo_update_chunk`: "
                                       "command brimo_update_chunk missing required key data"}}));
  EXPECT_EQ(r["ten"], (json{{"ok", 10}}));
  EXPECT_EQ(r["mismatch"], (json{{"err", "size mismatch"}}));
  EXPECT_EQ(read_file(folder() / "short.exe"), "ABCDEFGHIJ");
  EXPECT_EQ(r["changed"], (json{{"ok", (folder() / "changed.msi").string()}}));
  EXPECT_EQ(r["three"], (json{{"ok", 3}}));
  // Refused chunks emit nothing.
  EXPECT_EQ(r["progress"], json::parse(R"([
    "{\"received\":10,\"total\":12,\"percent\":83}",
    "{\"received\":3,\"total\":0,\"percent\":-1}"])"));
  EXPECT_EQ(report("second-progress"), r["progress"]);

  // The file grows on disk behind the shell's back.
  write_file(folder() / "changed.msi", "X", std::ios::app);
  service.open_gate("changed");
  EXPECT_EQ(report("after-change"), (json{{"err", "incomplete download"}}));
  EXPECT_FALSE(fs::exists(cmd_log()));
  EXPECT_TRUE(shell->running());
}

// Without XDG_RUNTIME_DIR the update folder is in the shared temporary
// directory. What someone else put there first at the folder's names (the
// per-user one and the plain "brimo-update") neither blocks the update nor
// is used: the installer goes to a fresh private folder of this user's.
struct Planted {
  const char* name;
};

void PrintTo(const Planted& p, std::ostream* os) { *os << p.name; }

class PlantedFolder : public Update, public ::testing::WithParamInterface<Planted> {};

TEST_P(PlantedFolder, NeitherBlocksNorHoldsTheDownload) {
  const fs::path elsewhere = tmpdir() / "elsewhere";
  fs::create_directory(elsewhere);
  const std::vector<fs::path> planted = {temp_folder(), tmpdir() / "brimo-update"};
  for (const auto& name : planted) {
    if (std::string_view(GetParam().name) == "symlink") {
      fs::create_directory_symlink(elsewhere, name);
    } else {
      fs::create_directory(name);
      fs::permissions(name, fs::perms::all);
      ASSERT_EQ(::chown(name.c_str(), 65534, 65534), 0) << "chown to nobody";
    }
  }
  service.set_scenario(kHelpers + R"(
    const begun = await invoke('brimo_update_begin', {filename: 'Setup.exe', total: 3});
    await report('planted', {begun, chunk: await invoke('brimo_update_chunk', {data: 'QUJD'})});
  )");
  ASSERT_TRUE(start({{"XDG_RUNTIME_DIR", std::nullopt}}));

  const json got = report("planted");
  ASSERT_TRUE(got["begun"].contains("ok")) << got;
  const fs::path path = got["begun"]["ok"].get<std::string>();
  EXPECT_EQ(path.filename(), "Setup.exe");
  EXPECT_EQ(path.parent_path().parent_path(), tmpdir());
  EXPECT_TRUE(path.parent_path().filename().string().starts_with(temp_folder().filename().string() + "-"))
      << path;
  EXPECT_EQ(got["chunk"], (json{{"ok", 3}}));
  EXPECT_EQ(read_file(path), "ABC");
  struct stat st {};
  ASSERT_EQ(::lstat(path.parent_path().c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_uid, ::geteuid());
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  EXPECT_TRUE(fs::is_empty(elsewhere));
  for (const auto& name : planted) {
    ASSERT_EQ(::lstat(name.c_str(), &st), 0) << name;
    if (S_ISDIR(st.st_mode)) {
      EXPECT_TRUE(fs::is_empty(name)) << name;
      EXPECT_EQ(st.st_uid, 65534u) << name;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Update, PlantedFolder,
                         ::testing::Values(Planted{"symlink"}, Planted{"otherOwner"}),
                         [](const auto& info) { return std::string(info.param.name); });

// A download that fails on a full disk (a 1 MiB temporary file system)
// leaves its partial file only until the next download begins, so the next
// one, under another name, has the space again.
TEST_F(Update, AFullDiskDoesNotBlockTheNextDownload) {
  const fs::path small = brimo::e2e::sandbox_tmp() / "small-tmp";
  fs::create_directory(small);
  auto mount = Process::start("mount", {"-t", "tmpfs", "-o", "size=1m,mode=0700", "tmpfs", small.string()});
  ASSERT_TRUE(mount) << mount.error();
  auto mounted = mount->wait(30s);
  ASSERT_TRUE(mounted && mounted->success()) << mount->err();

  service.set_scenario(kHelpers + R"(
    const quarter = new Uint8Array(256 * 1024).fill(7);
    const r = {first: [], second: []};
    r.begun1 = await invoke('brimo_update_begin', {filename: 'first.exe', total: 2 * 1024 * 1024});
    for (let i = 0; i < 8; i++) {
      const c = await invoke('brimo_update_chunk', {data: b64(quarter)});
      r.first.push(c);
      if (!c.ok) break;
    }
    r.begun2 = await invoke('brimo_update_begin', {filename: 'second.exe', total: 512 * 1024});
    for (let i = 0; i < 2; i++) r.second.push(await invoke('brimo_update_chunk', {data: b64(quarter)}));
    await report('downloads', r);
  )");
  ASSERT_TRUE(start({{"XDG_RUNTIME_DIR", std::nullopt}, {"TMPDIR", small.string()}}));

  const json got = report("downloads");
  const fs::path folder = small / ("brimo-update-" + std::to_string(::geteuid()));
  EXPECT_EQ(got["begun1"], (json{{"ok", (folder / "first.exe").string()}}));
  ASSERT_FALSE(got["first"].empty()) << got;
  EXPECT_EQ(got["first"].back(), (json{{"err", "No space left on device"}})) << got;
  EXPECT_EQ(got["begun2"], (json{{"ok", (folder / "second.exe").string()}}));
  EXPECT_EQ(got["second"], (json::array({json{{"ok", 262144}}, json{{"ok", 524288}}}))) << got;
  EXPECT_FALSE(fs::exists(folder / "first.exe")) << "the failed download's partial file stays";
  EXPECT_EQ(fs::file_size(folder / "second.exe"), 524288u);
  ASSERT_TRUE(Process::start("umount", {"-l", small.string()}));
}

// A link planted in place of the installer file is never followed: not by
// begin, not by a chunk, not by install.
TEST_F(Update, APlantedInstallerLinkIsNotFollowed) {
  add_cmd();
  fs::create_directory(folder());
  fs::permissions(folder(), fs::perms::owner_all);
  const fs::path victim = tmpdir() / "victim.exe";
  write_file(victim, "ABC");
  fs::create_symlink(victim, folder() / "Setup.exe");

  service.set_scenario(kHelpers + R"(
    const r = {};
    r.onLink = await invoke('brimo_update_begin', {filename: 'Setup.exe', total: 3});
    await report('on-link', r.onLink);
    await gate('removed');
    r.begun = await invoke('brimo_update_begin', {filename: 'Setup.exe', total: 3});
    r.chunk = await invoke('brimo_update_chunk', {data: 'QUJD'});
    await report('written', r);
    await gate('swapped');
    r.chunkOnLink = await invoke('brimo_update_chunk', {data: 'QUJD'});
    r.install = await invoke('brimo_update_install');
    await report('after-swap', r);
  )");
  ASSERT_TRUE(start());

  const json on_link = report("on-link");
  ASSERT_TRUE(on_link.contains("err")) << on_link;
  EXPECT_EQ(read_file(victim), "ABC");

  fs::remove(folder() / "Setup.exe");
  service.open_gate("removed");
  const json written = report("written");
  EXPECT_EQ(written["begun"], (json{{"ok", (folder() / "Setup.exe").string()}}));
  EXPECT_EQ(written["chunk"], (json{{"ok", 3}}));

  // Same size as the download, so only the link itself can stop it.
  fs::remove(folder() / "Setup.exe");
  fs::create_symlink(victim, folder() / "Setup.exe");
  service.open_gate("swapped");
  const json after = report("after-swap");
  EXPECT_TRUE(after["chunkOnLink"].contains("err")) << after;
  EXPECT_EQ(after["install"], (json{{"err", "incomplete download"}}));
  EXPECT_EQ(read_file(victim), "ABC");
  EXPECT_FALSE(fs::exists(cmd_log()));
  EXPECT_TRUE(shell->running());
}

}  // namespace
