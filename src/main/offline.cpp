// The offline page on WebKitGTK. A navigation of the main window has failed
// when the web view reports "load-failed" (its GError is mapped to the
// status numbers the page shows) or a certificate error, and also when the
// main frame's answer is an HTTP error (400-599): WebKit shows such an
// answer as a successful load, so it is caught at the response's policy
// decision, before anything of it is shown, and counts as status 0
// (unknown). Policy errors (a mailto:, tel: or unknown-scheme link, a
// download) and cancelled loads are no outage: the view keeps what it
// shows. The page is loaded as HTML with no base address, so its document
// address is about:blank: it is not the panel's page and cannot call the
// commands reserved for the application's own page.
#include "offline.h"

#include <webkit2/webkit2.h>

#include <cstring>
#include <string>

#include "brimo/scripts/scripts.h"

namespace brimo::shell {

namespace {

// Status numbers of the offline page.
enum WebErrorStatus : int {
  kUnknown = 0,
  kCertificateCommonNameIsIncorrect = 1,
  kCertificateExpired = 2,
  kCertificateRevoked = 4,
  kCertificateIsInvalid = 5,
  kServerUnreachable = 6,
  kTimeout = 7,
  kConnectionReset = 10,
  kDisconnected = 11,
  kCannotConnect = 12,
  kHostNameNotResolved = 13,
  kOperationCanceled = 14,
};

struct HookData {
  std::string title;
  std::string panel_address;
};

void show_offline_page(WebKitWebView* view, const HookData& data, int status) {
  if (status == kOperationCanceled) return;
  const std::string page = scripts::offline_page(data.title, status, data.panel_address);
  webkit_web_view_load_html(view, page.c_str(), nullptr);
}

gboolean on_load_failed(WebKitWebView* view, WebKitLoadEvent, gchar*, GError* error, gpointer user) {
  const auto* data = static_cast<const HookData*>(user);
  const int status = error ? web_error_status(error->domain, error->code) : kUnknown;
  show_offline_page(view, *data, status);
  // The event is ours in every case: WebKit's own error page never appears.
  return TRUE;
}

gboolean on_decide_policy(WebKitWebView* view, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer user) {
  if (type != WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
  auto* response_decision = WEBKIT_RESPONSE_POLICY_DECISION(decision);
  if (!webkit_response_policy_decision_is_main_frame_main_resource(response_decision)) return FALSE;
  WebKitURIResponse* response = webkit_response_policy_decision_get_response(response_decision);
  if (!response || !is_error_answer(webkit_uri_response_get_status_code(response))) return FALSE;
  // The answer is not shown; its load ends as a policy error, which shows
  // nothing, and the offline page takes its place.
  webkit_policy_decision_ignore(decision);
  show_offline_page(view, *static_cast<const HookData*>(user), kUnknown);
  return TRUE;
}

gboolean on_tls_failed(WebKitWebView* view, gchar*, GTlsCertificate*, GTlsCertificateFlags flags,
                       gpointer user) {
  const auto* data = static_cast<const HookData*>(user);
  int status = kCertificateIsInvalid;
  if (flags & G_TLS_CERTIFICATE_BAD_IDENTITY) status = kCertificateCommonNameIsIncorrect;
  else if (flags & G_TLS_CERTIFICATE_EXPIRED) status = kCertificateExpired;
  else if (flags & G_TLS_CERTIFICATE_REVOKED) status = kCertificateRevoked;
  show_offline_page(view, *data, status);
  return TRUE;
}

void free_hook_data(gpointer data, GClosure*) { delete static_cast<HookData*>(data); }

}  // namespace

bool is_error_answer(unsigned http_status) { return http_status >= 400 && http_status <= 599; }

int web_error_status(unsigned domain, int code) {
  const GQuark quark = static_cast<GQuark>(domain);
  if (quark == WEBKIT_NETWORK_ERROR) {
    switch (code) {
      case WEBKIT_NETWORK_ERROR_CANCELLED: return kOperationCanceled;
      case WEBKIT_NETWORK_ERROR_TRANSPORT: return kCannotConnect;
      default: return kUnknown;
    }
  }
  // A navigation the web view does not show (a link it cannot handle, a
  // download, an answer turned away): no outage, like a cancelled one.
  if (quark == WEBKIT_POLICY_ERROR) return kOperationCanceled;
  if (quark == G_RESOLVER_ERROR) return kHostNameNotResolved;
  if (quark == G_TLS_ERROR) return kCertificateIsInvalid;
  if (quark == G_IO_ERROR) {
    switch (code) {
      case G_IO_ERROR_CANCELLED: return kOperationCanceled;
      case G_IO_ERROR_TIMED_OUT: return kTimeout;
      case G_IO_ERROR_CONNECTION_REFUSED: return kCannotConnect;
      case G_IO_ERROR_HOST_NOT_FOUND: return kHostNameNotResolved;
      case G_IO_ERROR_HOST_UNREACHABLE:
      case G_IO_ERROR_NETWORK_UNREACHABLE: return kServerUnreachable;
      case G_IO_ERROR_CONNECTION_CLOSED: return kConnectionReset;
      case G_IO_ERROR_NOT_CONNECTED: return kDisconnected;
      default: return kUnknown;
    }
  }
  return kUnknown;
}

void install_offline_hook(const webview::Window& window, std::string title, std::string panel_address) {
  (void)window.with_webview([title = std::move(title), panel = std::move(panel_address)](WebKitWebView* view) {
    if (!view) return;
    // Three handlers, each owning its copy of the texts for the web view's life.
    g_signal_connect_data(view, "load-failed", G_CALLBACK(on_load_failed), new HookData{title, panel},
                          free_hook_data, GConnectFlags(0));
    g_signal_connect_data(view, "decide-policy", G_CALLBACK(on_decide_policy), new HookData{title, panel},
                          free_hook_data, GConnectFlags(0));
    g_signal_connect_data(view, "load-failed-with-tls-errors", G_CALLBACK(on_tls_failed),
                          new HookData{title, panel}, free_hook_data, GConnectFlags(0));
  });
}

}  // namespace brimo::shell
