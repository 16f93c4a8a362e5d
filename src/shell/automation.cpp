/*
 * Lets WebDriver drive the existing window when the test switch is on. allow connects
 * session_started to the context, which in turn connects hand_over_view to the session, so a
 * request for a web view gets the one already shown. The view travels as plain signal data without
 * a reference, so it must outlive both connections.
 */
#include "shell/automation.h"

#include <cstdlib>
#include <string_view>

namespace tolvaske::shell::automation {

namespace {

WebKitWebView* hand_over_view(WebKitAutomationSession*, gpointer view) { return static_cast<WebKitWebView*>(view); }

void session_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer view) {
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, "tolvaske_admin");
  webkit_application_info_set_version(info, 0, 1, 0);
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view", G_CALLBACK(hand_over_view), view);
}

}  // namespace

bool enabled() {
  const char* value = std::getenv("TOLVASKE_TEST_AUTOMATION");
  // Exactly "1" is needed; "true" leaves the switch off.
  return value && std::string_view(value) == "1";
}

void allow(WebKitWebContext* context, WebKitWebView* view) {
  if (!enabled()) return;
  webkit_web_context_set_automation_allowed(context, TRUE);
  g_signal_connect(context, "automation-started", G_CALLBACK(session_started), view);
}

std::optional<std::string> test_open_file() {
  const char* path = std::getenv("TOLVASKE_TEST_OPEN_FILE");
  if (!enabled() || !path) return std::nullopt;
  return std::string(path);
}

}  // namespace tolvaske::shell::automation
