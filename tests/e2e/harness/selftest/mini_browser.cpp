// A minimal GTK 3 + WebKitGTK 4.1 browser for the harness self-test: one
// window with one web view on the address given. It proves that a web view
// inside the sandbox trusts the test CA, resolves the test hosts and renders
// on the Xvfb display.
//   mini_browser <url> [--fake-api]
// --fake-api injects a stand-in window.__WEFT__ into the top frame (for the
// fixture's invoke helpers). Prints "load-finished <uri>" and
// "load-failed <code> <message>" on stderr; ends on its own after 120 s.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

const char* kFakeApi = R"JS(
window.__WEFT__ = {
  core: {
    invoke(cmd, args) {
      if (cmd === 'echo') return Promise.resolve(args);
      if (cmd === 'never') return new Promise(() => {});
      return Promise.reject('Command ' + cmd + ' not found');
    },
  },
  event: {
    listen(name, handler) {
      setTimeout(() => handler({ event: name, payload: { n: 1 } }), 10);
      return Promise.resolve(() => {});
    },
  },
};
)JS";

void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer) {
  if (event == WEBKIT_LOAD_FINISHED) {
    std::fprintf(stderr, "load-finished %s\n", webkit_web_view_get_uri(view));
  }
}

gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar* uri, GError* error, gpointer) {
  std::fprintf(stderr, "load-failed %d %s (%s)\n", error->code, error->message, uri);
  return FALSE;
}

gboolean on_tls_errors(WebKitWebView*, gchar* uri, GTlsCertificate*, GTlsCertificateFlags flags, gpointer) {
  std::fprintf(stderr, "tls-error 0x%x %s\n", static_cast<unsigned>(flags), uri);
  return FALSE;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: mini_browser <url> [--fake-api]\n");
    return 2;
  }
  setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", 0);
  setenv("WEBKIT_DISABLE_COMPOSITING_MODE", "1", 0);
  gtk_init(&argc, &argv);

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  if (argc > 2 && std::strcmp(argv[2], "--fake-api") == 0) {
    WebKitUserScript* script = webkit_user_script_new(
        kFakeApi, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START,
        nullptr, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);
  }
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 1200, 800);
  gtk_window_set_title(GTK_WINDOW(window), "harness mini browser");
  GtkWidget* view = webkit_web_view_new_with_user_content_manager(content);
  gtk_container_add(GTK_CONTAINER(window), view);
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), nullptr);
  g_signal_connect(view, "load-failed", G_CALLBACK(on_load_failed), nullptr);
  g_signal_connect(view, "load-failed-with-tls-errors", G_CALLBACK(on_tls_errors), nullptr);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  g_timeout_add_seconds(120, [](gpointer) -> gboolean { gtk_main_quit(); return G_SOURCE_REMOVE; }, nullptr);

  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), argv[1]);
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
