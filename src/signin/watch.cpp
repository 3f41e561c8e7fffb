// The signed-out-elsewhere watch: a newer sign-out marker than this process
// has seen means another shell signed the user out, so this one drops its
// cookies and sends its main window back to the panel's sign-in.
#include <chrono>
#include <thread>

#include "brimo/tandem/diag.h"
#include "brimo/tandem/signin_dir.h"
#include "brimo/url/url.h"
#include "signin/core.h"

namespace brimo::signin {

bool check_signed_out_elsewhere(const PageWindow& main_window, std::string_view panel_start) {
  const std::int64_t stamp = tandem::read_signed_out_at(tandem::signin_dir());
  if (stamp > LAST_SIGNOUT_SEEN.load()) {
    LAST_SIGNOUT_SEEN.exchange(stamp);
    tandem::diag_line(
        "signed out elsewhere: clearing this app's cookies and showing the sign-in wall");
    (void)main_window.clear_browsing_data();
    if (auto target = url::parse(panel_start)) return main_window.navigate(*target);
  }
  // Only tells whether the window is still there.
  return main_window.address_readable();
}

void signout_watch_loop(const PageWindow& main_window, const std::string& panel_start) {
  using namespace std::chrono_literals;
  do {
    std::this_thread::sleep_for(1s + 500ms);
  } while (check_signed_out_elsewhere(main_window, panel_start));
}

}  // namespace brimo::signin
