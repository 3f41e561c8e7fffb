#include "dispatcher.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "brimo/webview/app.h"
#include "brimo/webview/args.h"
#include "brimo/webview/runtime.h"
#include "gate.h"
#include "routing.h"
#include "signin/signin.h"
#include "speech.h"
#include "update.h"
#include "windows.h"

namespace brimo::shell {

namespace {

using nlohmann::json;
using Reply = webview::Result<json>;
using webview::optional_arg;
using webview::required_arg;

// Takes one argument or leaves the handler with the argument's error.
#define TRY_ARG(var, expr)                                  \
  auto var##_arg = (expr);                                  \
  if (!var##_arg) return std::unexpected(var##_arg.error()); \
  auto var = std::move(*var##_arg)

// The calling web view must be the single web view of a window.
#define TRY_WINDOW(var)                                                                     \
  if (!invoke.window.valid()) return std::unexpected(std::string(kNotAWebviewWindow)); \
  const webview::Window& var = invoke.window

// The application, reached through the calling window (a call without a
// window has none).
#define TRY_APP(var)                                                                       \
  const webview::App var = invoke.app();                                                   \
  if (!var.valid()) return std::unexpected(std::string(kNotAWebviewWindow))

// The updater's slot, registered by the setup routine before any window.
#define TRY_SLOT(var, app)                                                                 \
  const auto var##_state = (app).state<update::DownloadSlot>();                            \
  if (!var##_state) return std::unexpected(std::string(kNoSlot));                          \
  update::DownloadSlot& var = *var##_state

constexpr std::string_view kNotAWebviewWindow = "current webview is not a webview window";
constexpr std::string_view kNoSlot = "update state is not registered";

template <class T>
Reply value_or_error(std::expected<T, std::string> result) {
  if (!result) return std::unexpected(std::move(result.error()));
  return json(std::move(*result));
}

// The sign-in commands reply from their blocking job when it has ended, so
// that no worker waits for it: the responder moves into the job's reply,
// and what run_command gives for them is not used (a moved-from responder
// answers nothing).
signin::ReplySink reply_later(webview::Invoke& invoke) {
  return [responder = std::move(invoke.responder)](Reply reply) mutable {
    responder.reply(std::move(reply));
  };
}

}  // namespace

Reply run_command(Command command, webview::Invoke& invoke) {
  const std::string& name = invoke.command;
  const webview::Payload& args = invoke.payload;
  switch (command) {
    case Command::TtsStop:
      tts_stop();
      return nullptr;
    case Command::TtsSpeak: {
      TRY_ARG(text, required_arg<std::string>(name, args, "text"));
      TRY_ARG(lang, optional_arg<std::string>(name, args, "lang"));
      TRY_ARG(rate, optional_arg<double>(name, args, "rate"));
      // The rate is held in single precision, rounded to nearest.
      std::optional<float> single;
      if (rate) single = rate_to_single(*rate);
      auto spoken = tts_speak(text, lang, single);
      if (!spoken) return std::unexpected(spoken.error());
      return nullptr;
    }
    case Command::TtsAvailable:
      return tts_available();
    case Command::GateOpen:
    case Command::GateShow: {
      TRY_WINDOW(window);
      return brimo_gate_open(window);
    }
    case Command::AppReady: {
      TRY_WINDOW(window);
      return brimo_app_ready(window);
    }
    case Command::WindowCtl: {
      TRY_WINDOW(window);
      TRY_ARG(op, required_arg<std::string>(name, args, "op"));
      TRY_ARG(width, optional_arg<double>(name, args, "width"));
      TRY_ARG(height, optional_arg<double>(name, args, "height"));
      return brimo_window_ctl(window, op, width, height);
    }
    case Command::OpenWindow: {
      TRY_APP(app);
      TRY_ARG(url, required_arg<std::string>(name, args, "url"));
      TRY_ARG(width, optional_arg<double>(name, args, "width"));
      TRY_ARG(height, optional_arg<double>(name, args, "height"));
      TRY_ARG(label, optional_arg<std::string>(name, args, "label"));
      TRY_ARG(title, optional_arg<std::string>(name, args, "title"));
      return brimo_open_window(app, url, width, height, label, title);
    }
    case Command::SigninMint: {
      TRY_WINDOW(window);
      TRY_ARG(access, required_arg<std::string>(name, args, "access"));
      signin::brimo_signin_mint(window, access, reply_later(invoke));
      return nullptr;
    }
    case Command::SigninShare: {
      TRY_WINDOW(window);
      TRY_ARG(ticket, required_arg<std::string>(name, args, "ticket"));
      signin::brimo_signin_share(window, ticket, reply_later(invoke));
      return nullptr;
    }
    case Command::SigninState: {
      TRY_WINDOW(window);
      return signin::brimo_signin_state(window);
    }
    case Command::SigninForget:
      signin::brimo_signin_forget(reply_later(invoke));
      return nullptr;
    case Command::SigninForgetHere: {
      TRY_WINDOW(window);
      signin::brimo_signin_forget_here(window, reply_later(invoke));
      return nullptr;
    }
    case Command::UpdateBegin: {
      TRY_APP(app);
      TRY_SLOT(slot, app);
      TRY_ARG(filename, required_arg<std::string>(name, args, "filename"));
      TRY_ARG(total, optional_arg<std::uint64_t>(name, args, "total"));
      return value_or_error(update::update_begin(slot, filename, total));
    }
    case Command::UpdateChunk: {
      TRY_APP(app);
      TRY_SLOT(slot, app);
      // The chunk is decoded straight from the parsed text.
      TRY_ARG(data, required_arg<std::string_view>(name, args, "data"));
      return value_or_error(update::update_chunk(slot, data, [&app](std::string_view event, std::string_view payload) {
        (void)app.emit_json_text(event, std::string(payload));
      }));
    }
    case Command::UpdateInstall: {
      TRY_APP(app);
      TRY_SLOT(slot, app);
      update::InstallSeams seams;
      seams.request_exit = [app](int status) { app.request_exit(status); };
      return value_or_error(update::update_install(slot, seams));
    }
    case Command::OpenAppWindow: {
      TRY_ARG(url, required_arg<std::string>(name, args, "url"));
      return brimo_open_app_window(url);
    }
  }
  return std::unexpected(webview::command_not_found(name));
}

bool dispatch_command(webview::Invoke& invoke) {
  const auto command = route_command(invoke.command);
  if (!command) return false;
  if (command_kind(*command) == CommandKind::Sync) {
    invoke.responder.reply(run_command(*command, invoke));
    return true;
  }
  // Asynchronous: the whole invoke moves into a task; its arguments are read
  // on the worker, which also replies.
  auto call = std::make_shared<webview::Invoke>(std::move(invoke));
  webview::runtime::spawn([command = *command, call] { call->responder.reply(run_command(command, *call)); });
  return true;
}

}  // namespace brimo::shell
