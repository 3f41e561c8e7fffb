// The command dispatcher: every page command of the shell's own reaches its
// handler here, after the framework's access check let it through.
#pragma once

#include <nlohmann/json.hpp>

#include "brimo/webview/invoke.h"
#include "brimo/webview/result.h"
#include "routing.h"

namespace brimo::shell {

// Routes the call by its exact name. True when the name is routed (the call
// is then answered now or later through its responder); false otherwise (the
// framework answers "Command <name> not found").
bool dispatch_command(webview::Invoke& invoke);

// The handling of one routed command: its arguments taken in order (the
// framework-supplied ones at their place, then the JSON ones by key; the
// first that cannot be had is the answer), then its handler. Gives the value
// or error text the call is answered with; dispatch_command sends it through
// the responder, from a runtime worker for an asynchronous command. The
// asynchronous sign-in commands take the responder instead and answer when
// their blocking job has ended; what is given for them then is not used.
webview::Result<nlohmann::json> run_command(Command command, webview::Invoke& invoke);

}  // namespace brimo::shell
