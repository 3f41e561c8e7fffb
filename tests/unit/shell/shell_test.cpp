// Further-window labels, the offline page's status numbers and the host test
// of the own-page check.
#include <gtest/gtest.h>
#include <webkit2/webkit2.h>

#include <optional>
#include <string>

#include "brimo/url/url.h"
#include "offline.h"
#include "shell.h"
#include "windows.h"

namespace {

using brimo::shell::further_window_label;

TEST(FurtherWindowLabel, KeepsAsciiLettersDigitsDashAndUnderscoreUpTo48) {
  const std::string sixty_allowed = "abcdefghijABCDEFGHIJ0123456789-_abcdefghijABCDEFGHIJ01234567";
  ASSERT_EQ(sixty_allowed.size(), 60u);
  struct Case {
    std::optional<std::string> given;
    std::string label;
  } cases[] = {
      {"Battle #1 ü", "Battle1"},
      {"brimo-battle-7", "brimo-battle-7"},
      {"private-x", "private-x"},
      {"", "brimo-game"},
      {std::nullopt, "brimo-game"},
      {"#!? üé ", "brimo-game"},  // nothing left
      {"main", "main"},
      {"a.b/c\\d:e", "abcde"},
      {sixty_allowed, sixty_allowed.substr(0, 48)},
      // Dropped characters do not count towards the 48.
      {"ü" + sixty_allowed, sixty_allowed.substr(0, 48)},
      {std::string(47, 'x') + " y z", std::string(47, 'x') + "y"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(further_window_label(c.given), c.label) << c.given.value_or("<none>");
  }
  EXPECT_EQ(further_window_label(sixty_allowed).size(), 48u);
}

TEST(WebErrorStatus, MapsWebKitErrorsToTheOfflinePageNumbers) {
  struct Case {
    GQuark domain;
    int code;
    int status;
  } cases[] = {
      {WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED, 14},
      {WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_TRANSPORT, 12},
      {WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_FAILED, 0},
      {WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_UNKNOWN_PROTOCOL, 0},
      // Policy errors are no outage (mailto:, tel:, an unknown scheme, a
      // download, a turned-away answer): like a cancelled load, no page.
      {WEBKIT_POLICY_ERROR, WEBKIT_POLICY_ERROR_FRAME_LOAD_INTERRUPTED_BY_POLICY_CHANGE, 14},
      {WEBKIT_POLICY_ERROR, WEBKIT_POLICY_ERROR_CANNOT_SHOW_URI, 14},
      {WEBKIT_POLICY_ERROR, WEBKIT_POLICY_ERROR_CANNOT_SHOW_MIME_TYPE, 14},
      {WEBKIT_POLICY_ERROR, WEBKIT_POLICY_ERROR_CANNOT_USE_RESTRICTED_PORT, 14},
      {WEBKIT_POLICY_ERROR, WEBKIT_POLICY_ERROR_FAILED, 14},
      {G_RESOLVER_ERROR, G_RESOLVER_ERROR_NOT_FOUND, 13},
      {G_RESOLVER_ERROR, G_RESOLVER_ERROR_TEMPORARY_FAILURE, 13},
      {G_TLS_ERROR, G_TLS_ERROR_BAD_CERTIFICATE, 5},
      {G_IO_ERROR, G_IO_ERROR_CANCELLED, 14},
      {G_IO_ERROR, G_IO_ERROR_TIMED_OUT, 7},
      {G_IO_ERROR, G_IO_ERROR_CONNECTION_REFUSED, 12},
      {G_IO_ERROR, G_IO_ERROR_HOST_NOT_FOUND, 13},
      {G_IO_ERROR, G_IO_ERROR_HOST_UNREACHABLE, 6},
      {G_IO_ERROR, G_IO_ERROR_NETWORK_UNREACHABLE, 6},
      {G_IO_ERROR, G_IO_ERROR_CONNECTION_CLOSED, 10},
      {G_IO_ERROR, G_IO_ERROR_NOT_CONNECTED, 11},
      {G_IO_ERROR, G_IO_ERROR_FAILED, 0},
      {G_FILE_ERROR, G_FILE_ERROR_NOENT, 0},
      {0, 0, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(brimo::shell::web_error_status(c.domain, c.code), c.status)
        << (c.domain ? g_quark_to_string(c.domain) : "no domain") << " " << c.code;
  }
}

TEST(ErrorAnswer, HttpStatusFourHundredToFiveNinetyNineIsAFailedNavigation) {
  for (unsigned status : {400u, 401u, 403u, 404u, 429u, 499u, 500u, 502u, 503u, 504u, 599u}) {
    EXPECT_TRUE(brimo::shell::is_error_answer(status)) << status;
  }
  for (unsigned status : {0u, 100u, 200u, 204u, 301u, 302u, 304u, 399u, 600u, 999u}) {
    EXPECT_FALSE(brimo::shell::is_error_answer(status)) << status;
  }
}

TEST(OnPanelHost, HttpsOnThePanelsHostWhateverPortPathQueryOrCase) {
  const auto panel = brimo::url::parse("https://panel.brimo.test/app/vendra?standalone=1&sv=1.1.0.13");
  ASSERT_TRUE(panel);
  struct Case {
    const char* address;
    bool own;
  } cases[] = {
      {"https://panel.brimo.test/app/vendra?standalone=1&sv=1.1.0.13", true},
      {"https://panel.brimo.test/", true},
      {"https://panel.brimo.test:8443/other/path?q=1#frag", true},
      {"https://PANEL.Brimo.TEST/app/vendra", true},
      {"HTTPS://panel.brimo.test/app/vendra", true},
      {"https://user:pw@panel.brimo.test/", true},
      {"http://panel.brimo.test/app/vendra", false},
      {"wss://panel.brimo.test/", false},
      {"https://games.brimo.test/app/vendra", false},
      {"https://brimo.test/", false},
      {"https://panel.brimo.test.evil.test/", false},
      {"https://evilpanel.brimo.test/", false},
      {"weft://localhost/index.html", false},
      {"about:blank", false},
      {"data:text/html,hi", false},
  };
  for (const auto& c : cases) {
    const auto address = brimo::url::parse(c.address);
    ASSERT_TRUE(address) << c.address;
    EXPECT_EQ(brimo::shell::on_panel_host(*address, *panel), c.own) << c.address;
  }
  // A panel address without a host matches nothing, not even a page without one.
  const auto hostless = brimo::url::parse("about:blank");
  ASSERT_TRUE(hostless);
  EXPECT_FALSE(brimo::shell::on_panel_host(*hostless, *hostless));
}

}  // namespace
