// The speech commands end to end: stand-in "which" and "spd-say" on PATH
// record how the shell runs them; the panel page calls the commands and
// talks the speech protocol to the bridge.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#include "brimo/e2e/e2e.h"

using namespace std::chrono_literals;
using brimo::e2e::E2eTest;
using nlohmann::json;

namespace {

namespace fs = std::filesystem;

// Each test calls stand_ins() before start(), because the shell finds the two scripts through the
// PATH that start() hands it. The page's JavaScript then runs inside the shell and sends its
// results back under a name that report() waits for. What the shell ran is read from the log file
// both scripts append to.
class Speech : public E2eTest {
 protected:
  void SetUp() override {
    E2eTest::SetUp();
    const char* tmp = std::getenv("BRIMO_E2E_TMP");
    ASSERT_TRUE(tmp) << "not inside the sandbox";
    bin_ = fs::path(tmp) / "speech-bin";
    log_ = fs::path(tmp) / "speech.log";
    fs::create_directories(bin_);
  }

  // A stand-in "which" that answers `which_status`, and a "spd-say" that
  // appends one line per run: its arguments, each in brackets.
  void stand_ins(int which_status) {
    // The braces put all the prints under one append redirection. The shell's printf repeats its
    // format for each argument, so "which spd-say" becomes "which [spd-say]". The exit status is
    // the lookup's answer: 0 for found, 1 for not found.
    write_script("which", "#!/bin/sh\n{ printf 'which'; printf ' [%s]' \"$@\"; echo; } >> '" + log_.string() +
                              "'\nexit " + std::to_string(which_status) + "\n");
    write_script("spd-say", "#!/bin/sh\n{ printf 'spd-say'; printf ' [%s]' \"$@\"; echo; } >> '" + log_.string() +
                                "'\n");
  }

  bool start() {
    const char* path = std::getenv("PATH");
    return launch({}, {{"BRIMO_SHARED_SIGNIN", "0"}, {"PATH", bin_.string() + ":" + (path ? path : "/usr/bin:/bin")}});
  }

  // A missing report fails the test here and yields a null value, so the caller's comparison fails
  // too instead of reading an empty optional.
  json report(std::string_view name) {
    auto r = service.wait_report(name, brimo::e2e::kPageTimeout, shell_exited());
    EXPECT_TRUE(r) << "no report " << name;
    return r ? *r : json();
  }

  // A log file that does not exist yet reads as an empty string, which lets log_with() poll before
  // the first script has run.
  std::string log() const {
    std::ifstream in(log_);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }

  // The log once it holds `text` (the speaking process is not waited for).
  std::string log_with(const std::string& text) {
    // At most 300 waits of 100 ms, about 30 seconds. After that the log is returned as it stands,
    // and the caller's checks print it.
    for (int i = 0; i < 300 && log().find(text) == std::string::npos; ++i) std::this_thread::sleep_for(100ms);
    return log();
  }

 private:
  void write_script(const std::string& name, const std::string& body) {
    const fs::path p = bin_ / name;
    // The temporary stream is closed at the end of this statement, so the whole script is on disk
    // before it is made executable.
    std::ofstream(p) << body;
    fs::permissions(p, fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
  }

  fs::path bin_;
  fs::path log_;
};

// Pings the bridge with a message to this window and reports whether a pong came.
const std::string kPing = R"(
async function ping() {
  const pong = new Promise((resolve) => {
    addEventListener('message', (e) => { if (e.data && e.data.type === 'brimo.tts.pong') resolve(e.origin); });
  });
  postMessage({type: 'brimo.tts.ping'}, '*');
  return Promise.race([pong, sleep(3000).then(() => 'none')]);
}
)";

TEST_F(Speech, AvailableSpeechProgramSpeaksThroughCommandsAndBridge) {
  stand_ins(0);
  service.set_scenario(kPing + R"(
    const available = await invoke('tts_available');
    const speak = await invoke('tts_speak', {text: '  -سلام', lang: 'fa-IR', rate: 1.5});
    const blank = await invoke('tts_speak', {text: ' \n '});
    const pong = await ping();
    postMessage({type: 'brimo.tts.speak', text: ' hello ', lang: 'en_US', rate: 0.5}, '*');
    await report('speech', {available, speak, blank, pong, stop: await invoke('tts_stop')});
  )");
  ASSERT_TRUE(start());
  EXPECT_EQ(report("speech"), (json{{"available", {{"ok", true}}},
                                    {"speak", {{"ok", nullptr}}},
                                    {"blank", {{"ok", nullptr}}},
                                    {"pong", "https://panel.brimo.test"},
                                    {"stop", {{"ok", nullptr}}}}));
  // The bridge's speak message gives the page no answer to await, so the report can arrive before
  // this run is logged. Waiting for its line comes first.
  const std::string spoken = log_with("spd-say [-r] [-50] [-l] [en] [--] [hello]\n");
  // The cancelling run must come directly before the speaking run. Rate 1.5 becomes 50 and "fa-IR"
  // becomes "fa". The text keeps its leading spaces and dash, and "--" stops it from being read as
  // an option.
  EXPECT_NE(spoken.find("spd-say [-C]\nspd-say [-r] [50] [-l] [fa] [--] [  -سلام]\n"), std::string::npos) << spoken;
  // Through the bridge, rate 0.5 becomes -50, "en_US" becomes "en" and the spaces around "hello"
  // are gone.
  EXPECT_NE(spoken.find("spd-say [-r] [-50] [-l] [en] [--] [hello]\n"), std::string::npos) << spoken;
  EXPECT_NE(spoken.find("which [spd-say]\n"), std::string::npos) << spoken;
}

TEST_F(Speech, MissingSpeechProgramLeavesSpeechToThePanel) {
  stand_ins(1);
  service.set_scenario(kPing + R"(
    const available = await invoke('tts_available');
    const speak = await invoke('tts_speak', {text: 'سلام'});
    const blank = await invoke('tts_speak', {text: '   '});
    await report('speech', {available, speak, blank, pong: await ping(), stop: await invoke('tts_stop')});
  )");
  ASSERT_TRUE(start());
  // Blank text gets the same error as real text here, though it succeeds when the program is
  // found. "none" is what ping() returns after three seconds without a pong.
  EXPECT_EQ(report("speech"), (json{{"available", {{"ok", false}}},
                                    {"speak", {{"err", "no tts backend"}}},
                                    {"blank", {{"err", "no tts backend"}}},
                                    {"pong", "none"},
                                    {"stop", {{"ok", nullptr}}}}));
  EXPECT_EQ(log(), "which [spd-say]\nwhich [spd-say]\nwhich [spd-say]\nwhich [spd-say]\n")
      << "looked up once by tts_available, once by each tts_speak and tts_stop; never started";
}

}  // namespace
