// Routing of page command names: exact, byte-wise, 17 names.
#include "routing.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace shell = brimo::shell;
using shell::Command;
using shell::CommandKind;

// The rows follow the order of kCommands, which runs from the shortest name to the longest, so a
// new command belongs at the place its length gives it.
TEST(Routing, EveryRoutedNameWithItsKindAndLength) {
  struct Case {
    const char* name;
    Command command;
    CommandKind kind;
    std::size_t length;
  } cases[] = {
      {"tts_stop", Command::TtsStop, CommandKind::Sync, 8},
      {"tts_speak", Command::TtsSpeak, CommandKind::Sync, 9},
      {"tts_available", Command::TtsAvailable, CommandKind::Sync, 13},
      {"brimo_gate_open", Command::GateOpen, CommandKind::Sync, 15},
      {"brimo_gate_show", Command::GateShow, CommandKind::Sync, 15},
      {"brimo_app_ready", Command::AppReady, CommandKind::Sync, 15},
      {"brimo_window_ctl", Command::WindowCtl, CommandKind::Async, 16},
      {"brimo_open_window", Command::OpenWindow, CommandKind::Async, 17},
      {"brimo_signin_mint", Command::SigninMint, CommandKind::Async, 17},
      {"brimo_update_begin", Command::UpdateBegin, CommandKind::Sync, 18},
      {"brimo_update_chunk", Command::UpdateChunk, CommandKind::Sync, 18},
      {"brimo_signin_share", Command::SigninShare, CommandKind::Async, 18},
      {"brimo_signin_state", Command::SigninState, CommandKind::Sync, 18},
      {"brimo_signin_forget", Command::SigninForget, CommandKind::Async, 19},
      {"brimo_update_install", Command::UpdateInstall, CommandKind::Sync, 20},
      {"brimo_open_app_window", Command::OpenAppWindow, CommandKind::Sync, 21},
      {"brimo_signin_forget_here", Command::SigninForgetHere, CommandKind::Async, 24},
  };
  // Fatal, because the loop indexes kCommands by row number and would run past its end if the
  // table were longer.
  ASSERT_EQ(std::size(cases), shell::kCommands.size());
  std::set<Command> seen;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.name);
    // Checks the table itself: the length column has to match the name written next to it.
    EXPECT_EQ(std::string_view(c.name).size(), c.length);
    EXPECT_EQ(shell::route_command(c.name), c.command);
    EXPECT_EQ(shell::command_name(c.command), c.name);
    EXPECT_EQ(shell::command_kind(c.command), c.kind);
    EXPECT_EQ(shell::kCommands[i].name, c.name);  // routing order
    seen.insert(c.command);
  }
  // Shows that no two rows share a command, which the comparisons within a row cannot tell.
  EXPECT_EQ(seen.size(), 17u);
}

TEST(Routing, OtherNamesAreNotRouted) {
  // The explicit length keeps the NUL in the string; built from a plain literal it would end there
  // and equal the routed name. Both strings are named variables because the views in the list only
  // point into them.
  const std::string with_nul("tts_stop\0", 9);
  const std::string inner_nul("tts\0stop", 8);
  // Near misses of several kinds: other letter case, added or missing characters, and equal length
  // with one different byte. "brimo_open_app_windo" has 20 characters, the length of
  // "brimo_update_install", so a match on length alone would route it. The three ruvo_ names have
  // permissions in the application's manifest but are no commands of this router.
  for (std::string_view name : {
           std::string_view("TTS_STOP"), std::string_view("Tts_stop"), std::string_view("tts_stop "),
           std::string_view(" tts_stop"), std::string_view("tts_sto"), std::string_view("tts_stopp"),
           std::string_view("ruvo_devtools"), std::string_view("ruvo_private_window"),
           std::string_view("ruvo_set_options"), std::string_view(""), std::string_view("brimo_gate_opem"),
           std::string_view("brimo_signin_forget_her"), std::string_view("brimo_signin_forget_here_"),
           std::string_view("plugin:event|listen"), std::string_view("tts_speak\n"),
           std::string_view(with_nul), std::string_view(inner_nul),
           std::string_view("brimo_update_chunK"), std::string_view("brimo_open_app_windo"),
       }) {
    EXPECT_EQ(shell::route_command(name), std::nullopt) << name;
  }
}

TEST(Routing, LengthsWithoutRoutedNames) {
  // No routed name has these lengths; a name of such a length never routes.
  for (std::size_t length : {0, 1, 7, 10, 11, 12, 14, 22, 23, 25, 100}) {
    // Checks the list of lengths first: a new command of, say, 14 characters fails here and shows
    // that 14 must be taken out. The list covers each gap between the shortest name (8) and the
    // longest (24), and some lengths on either side.
    for (const auto& info : shell::kCommands) EXPECT_NE(info.name.size(), length);
    EXPECT_EQ(shell::route_command(std::string(length, 'a')), std::nullopt);
  }
}
