#include "shell/window.h"

#include <string>

#include "shell/automation.h"
#include "shell/bridge.h"
#include "shell/grants.h"
#include "shell/scheme.h"

namespace tolvaske::shell::window {

namespace {

GdkRGBA to_gdk(config::Rgba c) { return {c.red / 255.0, c.green / 255.0, c.blue / 255.0, c.alpha / 255.0}; }

// Navigation may not leave the app's own pages, no second window opens, and
// nothing is downloaded.
gboolean decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
  switch (type) {
    case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
      auto* navigation = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
      WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(navigation);
      const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
      if (uri && grants::may_navigate(uri))
        webkit_policy_decision_use(decision);
      else
        webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION: webkit_policy_decision_ignore(decision); return TRUE;
    case WEBKIT_POLICY_DECISION_TYPE_RESPONSE:
      if (webkit_response_policy_decision_is_mime_type_supported(WEBKIT_RESPONSE_POLICY_DECISION(decision)))
        return FALSE;
      webkit_policy_decision_ignore(decision);
      return TRUE;
  }
  return FALSE;
}

WebKitWebView* create_view(const config::Config& config) {
  WebKitWebContext* context = webkit_web_context_get_default();
  scheme::register_app_scheme(context, config.assets, config.security.csp);

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  auto* view =
      static_cast<WebKitWebView*>(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager",
                                               content, "is-controlled-by-automation", automation::enabled(), nullptr));
  g_object_unref(content);
  if (!view) return nullptr;
  GdkRGBA background = to_gdk(config.window.background);
  webkit_web_view_set_background_color(view, &background);
  // The page's display font falls back to "cursive", which WebKitGTK draws in
  // a serif face: out of place among the page's other fonts whenever the
  // web-font service cannot be reached. A plain sans face stands in.
  WebKitSettings* settings = webkit_web_view_get_settings(view);
  webkit_settings_set_cursive_font_family(settings, "sans-serif");
  // Composited (GL) rendering holds some 150 MB more, and where GL is done in
  // software (no GPU driver, a virtual machine, a remote session) each frame
  // of the page's always-pulsing status dot cost several cores. The page is
  // plain enough to draw without it.
  webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  g_signal_connect(view, "decide-policy", G_CALLBACK(decide_policy), nullptr);
  return view;
}

void paint_background(GtkWidget* window, config::Rgba colour) {
  char css[64];
  g_snprintf(css, sizeof css, "window { background-color: #%02x%02x%02x; }", colour.red, colour.green, colour.blue);
  GtkCssProvider* provider = gtk_css_provider_new();
  gtk_css_provider_load_from_data(provider, css, -1, nullptr);
  gtk_style_context_add_provider(gtk_widget_get_style_context(window), GTK_STYLE_PROVIDER(provider),
                                 GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  g_object_unref(provider);
}

}  // namespace

std::expected<void, std::string> open(const config::Config& config, const platform::AppContext& app) {
  WebKitWebView* view = create_view(config);
  if (!view) return std::unexpected(std::string("the web view cannot be created"));
  automation::allow(webkit_web_view_get_context(view), view);

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), std::string(config.window.title).c_str());
  gtk_window_set_default_size(GTK_WINDOW(window), config.window.width, config.window.height);
  gtk_window_set_resizable(GTK_WINDOW(window), config.window.resizable);
  if (config.window.maximized) gtk_window_maximize(GTK_WINDOW(window));
  paint_background(window, config.window.background);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));

  // Closing the window (or the page asking to close) ends the main loop.
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  g_signal_connect_swapped(view, "close", G_CALLBACK(gtk_widget_destroy), window);

  bridge::attach(GTK_WINDOW(window), view, app);
  webkit_web_view_load_uri(view, config::start_url(config).c_str());
  gtk_widget_show_all(window);
  return {};
}

}  // namespace tolvaske::shell::window
