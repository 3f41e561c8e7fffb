// The shell's own page commands: which names are routed to a handler and
// whether the handler runs on the UI thread or on the async runtime.
#pragma once

#include <array>
#include <optional>
#include <string_view>

namespace brimo::shell {

enum class Command {
  TtsStop,
  TtsSpeak,
  TtsAvailable,
  GateOpen,
  GateShow,
  AppReady,
  WindowCtl,
  OpenWindow,
  SigninMint,
  UpdateBegin,
  UpdateChunk,
  SigninShare,
  SigninState,
  SigninForget,
  UpdateInstall,
  OpenAppWindow,
  SigninForgetHere,
};

enum class CommandKind {
  Sync,   // run on the UI thread, answered before the dispatcher returns
  Async,  // moved into a task on the async runtime
};

struct CommandInfo {
  Command command;
  std::string_view name;
  CommandKind kind;
};

// Every routed command in routing order: by the byte length of the name,
// then in a fixed order within one length.
inline constexpr std::array<CommandInfo, 17> kCommands{{
    {Command::TtsStop, "tts_stop", CommandKind::Sync},
    {Command::TtsSpeak, "tts_speak", CommandKind::Sync},
    {Command::TtsAvailable, "tts_available", CommandKind::Sync},
    {Command::GateOpen, "brimo_gate_open", CommandKind::Sync},
    {Command::GateShow, "brimo_gate_show", CommandKind::Sync},
    {Command::AppReady, "brimo_app_ready", CommandKind::Sync},
    {Command::WindowCtl, "brimo_window_ctl", CommandKind::Async},
    {Command::OpenWindow, "brimo_open_window", CommandKind::Async},
    {Command::SigninMint, "brimo_signin_mint", CommandKind::Async},
    {Command::UpdateBegin, "brimo_update_begin", CommandKind::Sync},
    {Command::UpdateChunk, "brimo_update_chunk", CommandKind::Sync},
    {Command::SigninShare, "brimo_signin_share", CommandKind::Async},
    {Command::SigninState, "brimo_signin_state", CommandKind::Sync},
    {Command::SigninForget, "brimo_signin_forget", CommandKind::Async},
    {Command::UpdateInstall, "brimo_update_install", CommandKind::Sync},
    {Command::OpenAppWindow, "brimo_open_app_window", CommandKind::Sync},
    {Command::SigninForgetHere, "brimo_signin_forget_here", CommandKind::Async},
}};

// The command of that exact name (byte for byte, case-sensitive); nothing
// for every other name, the permitted "ruvo_*" names included.
std::optional<Command> route_command(std::string_view name);

std::string_view command_name(Command command);
CommandKind command_kind(Command command);

}  // namespace brimo::shell
