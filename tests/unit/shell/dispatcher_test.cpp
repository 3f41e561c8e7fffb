// The dispatcher as the framework drives it: calls built by hand (command,
// JSON or bytes payload, calling window) around a framework state without an
// event loop. run_command gives the answer the responder would carry.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "brimo/context/app_context.h"
#include "brimo/webview/app.h"
#include "dispatcher.h"
#include "internal.h"
#include "routing.h"
#include "test_support.h"
#include "update.h"

namespace {

namespace fs = std::filesystem;
using brimo::shell::Command;
using brimo::shell::dispatch_command;
using brimo::shell::route_command;
using brimo::shell::run_command;
using brimo::webview::Bytes;
using brimo::webview::Invoke;
using brimo::webview::Payload;
using nlohmann::json;

// A framework state whose UI thread is the test's thread and whose loop never
// ran; its one window "main" has no native window (so it shows no page: the
// own-page check says no). The updater's DownloadSlot is registered, as the
// setup routine does.
class Dispatcher : public ::testing::Test {
 protected:
  void SetUp() override {
    state_ = std::make_shared<brimo::webview::detail::AppState>(brimo::context::generate_context());
    state_->ui_thread = std::this_thread::get_id();
    app_ = brimo::webview::App(state_);
    app_.manage_new<brimo::update::DownloadSlot>();
    window_ = std::make_shared<brimo::webview::detail::WindowState>();
    window_->app = state_;
    window_->label = "main";
  }

  Invoke call(std::string command, Payload payload, bool from_window = true) {
    Invoke invoke;
    invoke.command = std::move(command);
    invoke.payload = std::move(payload);
    if (from_window) invoke.window = brimo::webview::Window(window_);
    invoke.webview_label = "main";
    return invoke;
  }

  // The answer to one call of a routed command: the value's JSON text, or
  // "error: " and the error text.
  std::string answer(const std::string& command, Payload payload, bool from_window = true) {
    auto routed = route_command(command);
    if (!routed) return "not routed";
    Invoke invoke = call(command, std::move(payload), from_window);
    auto result = run_command(*routed, invoke);
    return result ? result->dump() : "error: " + result.error();
  }

  std::optional<brimo::update::DownloadRecord> download() {
    auto guard = app_.state<brimo::update::DownloadSlot>()->lock();
    return guard ? guard->record() : std::nullopt;
  }

  std::shared_ptr<brimo::webview::detail::AppState> state_;
  brimo::webview::App app_;
  std::shared_ptr<brimo::webview::detail::WindowState> window_;
};

TEST_F(Dispatcher, ArgumentErrorsNameTheKeyAndTheCommand) {
  const Bytes raw{1, 2, 3};
  struct Case {
    const char* command;
    Payload payload;
    const char* expected;
  } cases[] = {
      {"tts_speak", json::object(),
       "error: invalid args `text` for command `tts_speak`: command tts_speak missing required key text"},
      {"tts_speak", json{{"lang", "fa"}},
       "error: invalid args `text` for command `tts_speak`: command tts_speak missing required key text"},
      {"tts_speak", json{{"text", 5}},
       "error: invalid args `text` for command `tts_speak`: invalid type: integer `5`, expected a string"},
      {"tts_speak", json{{"text", nullptr}},
       "error: invalid args `text` for command `tts_speak`: invalid type: null, expected a string"},
      // Arguments are read in order: a good text, then a bad optional one.
      {"tts_speak", json{{"text", "hi"}, {"lang", 7}},
       "error: invalid args `lang` for command `tts_speak`: invalid type: integer `7`, expected a string"},
      {"tts_speak", json{{"text", "hi"}, {"rate", "fast"}},
       "error: invalid args `rate` for command `tts_speak`: invalid type: string \"fast\", expected f64"},
      {"tts_speak", raw,
       "error: invalid args `text` for command `tts_speak`: command tts_speak expected a value for key text but "
       "the IPC call used a bytes payload"},
      {"brimo_update_chunk", json{{"data", json::array()}},
       "error: invalid args `data` for command `brimo_update_chunk`: invalid type: sequence, expected a string"},
      {"brimo_update_begin", raw,
       "error: invalid args `filename` for command `brimo_update_begin`: command brimo_update_begin expected a "
       "value for key filename but the IPC call used a bytes payload"},
      {"brimo_open_app_window", json::object(),
       "error: invalid args `url` for command `brimo_open_app_window`: command brimo_open_app_window missing "
       "required key url"},
      {"brimo_open_window", json{{"url", "https://x"}, {"label", false}},
       "error: invalid args `label` for command `brimo_open_window`: invalid type: boolean `false`, expected a "
       "string"},
      {"brimo_window_ctl", json{{"op", "size"}, {"width", "wide"}},
       "error: invalid args `width` for command `brimo_window_ctl`: invalid type: string \"wide\", expected f64"},
      {"brimo_window_ctl", json::object(),
       "error: invalid args `op` for command `brimo_window_ctl`: command brimo_window_ctl missing required key op"},
      {"brimo_signin_mint", json{{"access", 1.5}},
       "error: invalid args `access` for command `brimo_signin_mint`: invalid type: floating point `1.5`, "
       "expected a string"},
      // A command without JSON arguments is not affected by a bytes payload.
      {"brimo_app_ready", raw, "error: ready: not the application's own page"},
      {"brimo_gate_show", raw, "error: gate: not the application's own page"},
  };
  for (auto& c : cases) {
    EXPECT_EQ(answer(c.command, c.payload), c.expected) << c.command << " " << (std::holds_alternative<json>(c.payload) ? std::get<json>(c.payload).dump() : "bytes");
  }
}

TEST_F(Dispatcher, TheCallingWindowIsTakenBeforeTheJsonArguments) {
  const std::string not_a_window = "error: current webview is not a webview window";
  EXPECT_EQ(answer("brimo_gate_open", json::object(), /*from_window=*/false), not_a_window);
  EXPECT_EQ(answer("brimo_app_ready", json::object(), false), not_a_window);
  EXPECT_EQ(answer("brimo_signin_mint", json::object(), false), not_a_window);
  EXPECT_EQ(answer("brimo_window_ctl", json::object(), false), not_a_window);
  // With the window there, the missing argument is what is reported.
  EXPECT_EQ(answer("brimo_signin_mint", json::object()),
            "error: invalid args `access` for command `brimo_signin_mint`: command brimo_signin_mint missing "
            "required key access");
}

// The commands that take the application (the updater's slot included)
// reach it through the calling window; a call without one gets the
// dispatcher's error, before any argument is read, and nothing runs.
TEST_F(Dispatcher, ACallWithoutAWindowGetsTheErrorForEveryCommandThatNeedsTheApplication) {
  brimo::testing::TempDir tmp;
  brimo::testing::EnvVar tmpdir("TMPDIR", tmp.path().string());
  brimo::testing::EnvVar runtime("XDG_RUNTIME_DIR", std::nullopt);
  const std::string not_a_window = "error: current webview is not a webview window";
  struct Case {
    const char* command;
    json args;
  } cases[] = {
      {"brimo_update_begin", json{{"filename", "setup.exe"}, {"total", 3}}},
      {"brimo_update_begin", json::object()},
      {"brimo_update_chunk", json{{"data", "QUJD"}}},
      {"brimo_update_install", json::object()},
      {"brimo_open_window", json{{"url", "https://panel.brimo.test/app/vendra"}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(answer(c.command, c.args, /*from_window=*/false), not_a_window) << c.command << " " << c.args.dump();
  }
  EXPECT_TRUE(fs::is_empty(tmp.path())) << "nothing may be created";
  EXPECT_FALSE(download());
}

TEST(DispatcherWithoutSetup, TheUpdateCommandsAnswerThatTheirStateIsMissing) {
  auto state = std::make_shared<brimo::webview::detail::AppState>(brimo::context::generate_context());
  state->ui_thread = std::this_thread::get_id();
  auto window = std::make_shared<brimo::webview::detail::WindowState>();
  window->app = state;
  window->label = "main";
  for (const char* command : {"brimo_update_begin", "brimo_update_chunk", "brimo_update_install"}) {
    Invoke invoke;
    invoke.command = command;
    invoke.payload = json{{"filename", "setup.exe"}, {"data", "QUJD"}};
    invoke.window = brimo::webview::Window(window);
    auto result = run_command(*route_command(command), invoke);
    ASSERT_FALSE(result) << command;
    EXPECT_EQ(result.error(), "update state is not registered") << command;
  }
}

TEST_F(Dispatcher, UpdateBeginReadsFilenameThenTotalAndCreatesNothingOnAnArgumentError) {
  brimo::testing::TempDir tmp;
  brimo::testing::EnvVar tmpdir("TMPDIR", tmp.path().string());
  brimo::testing::EnvVar runtime("XDG_RUNTIME_DIR", std::nullopt);
  const fs::path folder = tmp.path() / ("brimo-update-" + std::to_string(::geteuid()));

  // Neither key: the first one in order is reported.
  EXPECT_EQ(answer("brimo_update_begin", json::object()),
            "error: invalid args `filename` for command `brimo_update_begin`: command brimo_update_begin missing "
            "required key filename");
  EXPECT_EQ(answer("brimo_update_begin", json{{"total", -1}}),
            "error: invalid args `filename` for command `brimo_update_begin`: command brimo_update_begin missing "
            "required key filename");
  struct Bad {
    json total;
    const char* detail;
  } bad[] = {
      {-1, "invalid value: integer `-1`, expected u64"},
      {1.5, "invalid type: floating point `1.5`, expected u64"},
      {1.0, "invalid type: floating point `1.0`, expected u64"},
      {"10", "invalid type: string \"10\", expected u64"},
  };
  for (const auto& b : bad) {
    EXPECT_EQ(answer("brimo_update_begin", json{{"filename", "setup.exe"}, {"total", b.total}}),
              std::string("error: invalid args `total` for command `brimo_update_begin`: ") + b.detail)
        << b.total.dump();
  }
  EXPECT_FALSE(fs::exists(folder)) << "an argument error must create nothing";
  EXPECT_FALSE(download());

  // Null counts as absent, which is 0.
  const std::string path = (folder / "setup.exe").string();
  EXPECT_EQ(answer("brimo_update_begin", json{{"filename", "setup.exe"}, {"total", nullptr}}), json(path).dump());
  ASSERT_TRUE(fs::exists(path));
  EXPECT_EQ(fs::file_size(path), 0u);
  auto record = download();
  ASSERT_TRUE(record);
  EXPECT_EQ(record->total, 0u);
  EXPECT_EQ(record->received, 0u);

  EXPECT_EQ(answer("brimo_update_begin", json{{"filename", "setup.exe"}, {"total", 18446744073709551615ull}}),
            json(path).dump());
  record = download();
  ASSERT_TRUE(record);
  EXPECT_EQ(record->total, 18446744073709551615ull);
}

TEST_F(Dispatcher, RoutesOnlyExactNames) {
  // Not routed: the framework then answers "Command <name> not found".
  for (const char* name : {"ruvo_devtools", "ruvo_private_window", "ruvo_set_options", "tts_stop ", "TTS_STOP",
                           "tts_sto", "Tts_stop", " tts_stop", "tts_stop\n", "", "brimo_signin_forget_her",
                           "brimo_signin_forget_here_", "brimo_gate_opeN", "plugin:window|title"}) {
    Invoke invoke = call(name, json::object());
    EXPECT_FALSE(dispatch_command(invoke)) << '"' << name << '"';
  }
  // Routed (answered through the responder): a synchronous command whose
  // argument error stops it before anything runs, and an asynchronous one
  // that returns at once and is answered from a worker.
  for (const char* name : {"tts_speak", "brimo_update_begin", "brimo_open_app_window", "brimo_window_ctl"}) {
    Invoke invoke = call(name, json::object());
    EXPECT_TRUE(dispatch_command(invoke)) << name;
  }
}

}  // namespace
