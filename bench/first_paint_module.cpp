// A GTK module for the start-up benchmark (bench/window_bench.py): loaded into
// a program through GTK_MODULES=<path of this library>, it waits for the
// first web view of the program's windows to commit its first page, then asks
// that page for its first contentful paint every 10 ms and, once painted,
// writes "<time origin> <paint>" (milliseconds: the page's navigation start
// since the epoch, and the paint since that start) to the file named by
// $TOLVASKE_BENCH_PAINT_FILE. The same measure for the program and for the
// smallest WebKitGTK window, without WebDriver.
#include <cstdio>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

namespace {

constexpr const char* kPaint =
    "(() => { const paint = performance.getEntriesByType('paint').find((e) => e.name === 'first-contentful-paint');"
    "  return paint ? `${performance.timeOrigin} ${paint.startTime}` : ''; })()";

bool g_reported = false;

void answered(GObject* view, GAsyncResult* result, gpointer) {
  JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), result, nullptr);
  if (!value) return;
  char* text = jsc_value_to_string(value);
  const char* path = g_getenv("TOLVASKE_BENCH_PAINT_FILE");
  if (!g_reported && text && *text && path) {
    g_reported = true;
    // Whole or not at all: the benchmark reads the file as soon as it is there.
    gchar* part = g_strconcat(path, ".part", nullptr);
    if (FILE* file = std::fopen(part, "w")) {
      std::fprintf(file, "%s\n", text);
      std::fclose(file);
      std::rename(part, path);
    }
    g_free(part);
  }
  g_free(text);
  g_object_unref(value);
}

gboolean ask(gpointer view) {
  if (g_reported) return G_SOURCE_REMOVE;
  webkit_web_view_evaluate_javascript(WEBKIT_WEB_VIEW(view), kPaint, -1, nullptr, nullptr, nullptr, answered, nullptr);
  return G_SOURCE_CONTINUE;
}

void load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer) {
  static bool asking = false;
  if (event != WEBKIT_LOAD_COMMITTED || asking) return;
  asking = true;
  g_timeout_add(10, ask, view);
}

WebKitWebView* find_view(GtkWidget* widget) {
  if (WEBKIT_IS_WEB_VIEW(widget)) return WEBKIT_WEB_VIEW(widget);
  if (!GTK_IS_CONTAINER(widget)) return nullptr;
  GList* children = gtk_container_get_children(GTK_CONTAINER(widget));
  WebKitWebView* found = nullptr;
  for (GList* c = children; c && !found; c = c->next) found = find_view(GTK_WIDGET(c->data));
  g_list_free(children);
  return found;
}

// The program builds its window and web view once gtk_init has returned:
// look for the view until it is there.
gboolean watch(gpointer) {
  GList* windows = gtk_window_list_toplevels();
  WebKitWebView* view = nullptr;
  for (GList* w = windows; w && !view; w = w->next) view = find_view(GTK_WIDGET(w->data));
  g_list_free(windows);
  if (!view) return G_SOURCE_CONTINUE;
  g_signal_connect(view, "load-changed", G_CALLBACK(load_changed), nullptr);
  return G_SOURCE_REMOVE;
}

}  // namespace

extern "C" G_MODULE_EXPORT void gtk_module_init(gint*, gchar***) { g_timeout_add(5, watch, nullptr); }
