// brimo-vendra: the Brimo desktop shell for the vendra panel.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "brimo/context/app_context.h"
#include "brimo/os/fatal.h"
#include "brimo/webview/app.h"
#include "dispatcher.h"
#include "setup.h"
#include "shell.h"
#include "signin/signin.h"
#include "signin/switches.h"
#include "startup.h"

namespace {

// Sets `name` to "1" unless it is already present; a failure is fatal.
void default_env(const char* name) {
  if (auto set = brimo::shell::default_env(name); !set) {
    brimo::os::fatal(std::string("failed to set environment variable ") + name + "=1: " +
                     std::strerror(set.error()));
  }
}

// Builds the application context on a thread of its own with an 8 MiB
// stack and waits for it.
brimo::context::AppContext build_context() {
  std::optional<brimo::context::AppContext> result;
  auto built = brimo::shell::run_on_context_thread(
      [&result] { brimo::context::generate_context(result, brimo::context::EmbeddedAssets()); });
  if (!built) brimo::os::fatal(std::string("unable to create thread with 8MiB stack: ") + std::strerror(built.error()));
  return std::move(*result);
}

}  // namespace

int main(int argc, char** argv) {
  // 1. The whole command line, the program's path included.
  std::vector<std::string> args(argv, argv + argc);

  // 2. The sign-in switches end the process here.
  if (auto status = brimo::signin::run_switches(args)) {
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(*status);
  }

  // 3. Environment for the web view.
  default_env("WEBKIT_DISABLE_DMABUF_RENDERER");
  default_env("WEBKIT_DISABLE_COMPOSITING_MODE");

  // 4. and 5. The panel address of this run and the main window's title.
  brimo::shell::set_panel_start(brimo::shell::panel_start(args));
  brimo::signin::set_own_page_check(brimo::shell::is_app_own_page);
  args.clear();
  std::string title = brimo::shell::localized_title();

  // With the shared sign-in on, its HTTP client's trust roots are read on a
  // thread of their own while the context and the framework are built, so
  // the start-up hand-off's first connection does not wait for the CA file.
  // Nothing else of the hand-off happens before the setup routine.
  std::jthread trust_roots;
  if (brimo::signin::shared_signin_enabled()) trust_roots = brimo::signin::preload_trust_roots();

  // 6. The application builder with the dispatcher and the setup routine.
  brimo::webview::AppBuilder builder;
  builder.invoke_handler(brimo::shell::dispatch_command)
      .setup([title = std::move(title)](brimo::webview::App& app) {
        return brimo::shell::setup_app(app, title);
      });

  // 7. and 8. The application context, then the framework.
  auto app = builder.build(build_context());
  if (!app) brimo::os::fatal("error while running brimo desktop shell: " + app.error());

  // 9. The event loop; it returns once the application has exited.
  const int status = app->run();
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(status);
}
