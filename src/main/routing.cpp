#include "routing.h"

#include <utility>

namespace brimo::shell {
namespace {

// The slice of kCommands whose names have `length` bytes; empty for a
// length no routed name has.
constexpr std::pair<std::size_t, std::size_t> names_of_length(std::size_t length) {
  switch (length) {
    case 8: return {0, 1};
    case 9: return {1, 2};
    case 13: return {2, 3};
    case 15: return {3, 6};
    case 16: return {6, 7};
    case 17: return {7, 9};
    case 18: return {9, 13};
    case 19: return {13, 14};
    case 20: return {14, 15};
    case 21: return {15, 16};
    case 24: return {16, 17};
    default: return {0, 0};
  }
}

// The table is indexed by the enum, and each length's slice holds exactly
// the names of that length.
constexpr bool table_is_consistent() {
  for (std::size_t i = 0; i < kCommands.size(); ++i) {
    if (static_cast<std::size_t>(kCommands[i].command) != i) return false;
    auto [begin, end] = names_of_length(kCommands[i].name.size());
    if (i < begin || i >= end) return false;
  }
  std::size_t covered = 0;
  for (std::size_t length = 0; length <= 64; ++length) {
    auto [begin, end] = names_of_length(length);
    for (std::size_t i = begin; i < end; ++i) {
      if (kCommands[i].name.size() != length) return false;
    }
    covered += end - begin;
  }
  return covered == kCommands.size();
}
static_assert(table_is_consistent());

constexpr const CommandInfo& info(Command command) {
  return kCommands[static_cast<std::size_t>(command)];
}

}  // namespace

std::optional<Command> route_command(std::string_view name) {
  auto [begin, end] = names_of_length(name.size());
  for (std::size_t i = begin; i < end; ++i) {
    if (kCommands[i].name == name) return kCommands[i].command;
  }
  return std::nullopt;
}

std::string_view command_name(Command command) { return info(command).name; }

CommandKind command_kind(Command command) { return info(command).kind; }

}  // namespace brimo::shell
