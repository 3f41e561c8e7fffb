// The command dispatcher: every page command of the shell's own reaches its
// handler here, after the framework's access check let it through.
#pragma once

#include "brimo/webview/invoke.h"

namespace brimo::shell {

// Routes the call by its exact name. True when the name is routed (the call
// is then answered now or later through its responder); false otherwise (the
// framework answers "Command <name> not found").
bool dispatch_command(webview::Invoke& invoke);

}  // namespace brimo::shell
