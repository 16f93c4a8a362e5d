#include "shell/bridge.h"

#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <utility>

#include "commands/dispatch.h"
#include "shell/dialog.h"
#include "shell/grants.h"
#include "shell/page_event.h"
#include "shell/protocol.h"
#include "utf8.h"

namespace tolvaske::shell::bridge {

namespace {

constexpr const char* kDeliverEvent = "window.__TOLVASKE_EVENT__ && window.__TOLVASKE_EVENT__(event, payload)";

// The relay between the page's calls and the message handler (see bridge.h).
constexpr const char* kRelayScript = R"JS(
(() => {
  const handler = window.webkit.messageHandlers.tolvaske;
  document.addEventListener("tolvaske-call", (event) => {
    const call = event.detail;
    if (call === null || typeof call !== "object" || typeof call.id !== "number") return;
    event.preventDefault();
    const answer = (outcome) =>
      document.dispatchEvent(new CustomEvent("tolvaske-answer", { detail: { id: call.id, ...outcome } }));
    let reply;
    try {
      reply = handler.postMessage(call.message);
    } catch (e) {
      answer({ failed: String(e) });
      return;
    }
    reply.then((text) => answer({ text }), (e) => answer({ failed: String(e) }));
  });
})();
)JS";

// The opener's link-click script: a primary click on a link that opens a new
// window (target "_blank", or Ctrl or Shift held), not cancelled by the page,
// hands an http(s), mailto or tel address to the desktop instead.
constexpr const char* kLinkClickScript = R"JS(
window.addEventListener("click", (event) => {
  if (event.defaultPrevented || event.button !== 0 || event.metaKey || event.altKey) return;
  const link = event.composedPath().find((node) => node instanceof HTMLAnchorElement);
  if (!link || !link.href) return;
  if (!(link.target === "_blank" || event.ctrlKey || event.shiftKey)) return;
  const url = new URL(link.href);
  if (!["http:", "https:", "mailto:", "tel:"].includes(url.protocol)) return;
  event.preventDefault();
  window.webkit.messageHandlers.tolvaske.postMessage(
    JSON.stringify({ cmd: "plugin:opener|open_url", args: { url: url.href } }));
});
)JS";

const char* const kAppPagesOnly[] = {"tolvaske://localhost/*", nullptr};

struct Event {
  std::string name;
  std::string payload;
};

// Lives as long as the process: agent tasks may emit until its very end.
struct Bridge {
  platform::AppContext app;
  GtkWindow* window = nullptr;
  WebKitWebView* view = nullptr;
  std::map<std::string, int, std::less<>> listeners;  // per event name; UI thread only

  std::mutex queue_mutex;
  std::deque<Event> queue;       // guarded by queue_mutex
  bool drain_scheduled = false;  // guarded by queue_mutex
};

Bridge& bridge() {
  static auto* instance = new Bridge;
  return *instance;
}

// Runs `work` on the UI thread: at once when called there, else soon.
void on_ui_thread(std::function<void()> work) {
  g_main_context_invoke_full(
      nullptr, G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      new std::function<void()>(std::move(work)),
      [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

// ---- events ----

void deliver(const Event& event) {
  Bridge& b = bridge();
  auto listening = b.listeners.find(event.name);
  if (!b.view || listening == b.listeners.end() || listening->second <= 0) return;
  GBytes* payload = page_event::text_bytes(utf8::to_valid(event.payload));
  page_event::with_arguments(event.name, payload, [&](GVariant* arguments) {
    webkit_web_view_call_async_javascript_function(
        b.view, kDeliverEvent, -1, arguments, nullptr, nullptr, nullptr,
        [](GObject* view, GAsyncResult* result, gpointer) {
          GError* error = nullptr;
          JSCValue* value =
              webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), result, &error);
          if (value) g_object_unref(value);
          if (error) g_error_free(error);  // the page is gone or not ready: the event is dropped
        },
        nullptr);
  });
  g_bytes_unref(payload);
}

gboolean drain_events(gpointer) {
  Bridge& b = bridge();
  std::deque<Event> batch;
  {
    std::lock_guard lock(b.queue_mutex);
    batch.swap(b.queue);
    b.drain_scheduled = false;
  }
  for (const Event& event : batch) deliver(event);
  return G_SOURCE_REMOVE;
}

void push_event(std::string_view name, std::string_view payload) {
  Bridge& b = bridge();
  std::lock_guard lock(b.queue_mutex);
  b.queue.push_back({std::string(name), std::string(payload)});
  if (std::exchange(b.drain_scheduled, true)) return;
  g_idle_add_full(G_PRIORITY_DEFAULT, drain_events, nullptr, nullptr);
}

// A new document starts with no listeners.
void page_changed(WebKitWebView*, WebKitLoadEvent event, gpointer) {
  if (event == WEBKIT_LOAD_COMMITTED) bridge().listeners.clear();
}

// ---- calls ----

// The answer to one message; the reply is given on the UI thread and holds
// its own references, so an answer after the page went away is harmless.
protocol::Answer answer_for(WebKitScriptMessageReply* reply, JSCContext* context) {
  webkit_script_message_reply_ref(reply);
  g_object_ref(context);
  return protocol::Answer([reply, context](std::string envelope) {
    on_ui_thread([reply, context, envelope = std::move(envelope)] {
      JSCValue* value = jsc_value_new_string(context, envelope.c_str());
      webkit_script_message_reply_return_value(reply, value);
      g_object_unref(value);
      webkit_script_message_reply_unref(reply);
      g_object_unref(context);
    });
  });
}

void refuse(const protocol::Answer& answer, std::string text) { answer(std::unexpected(std::move(text))); }

std::string current_page() {
  const char* uri = bridge().view ? webkit_web_view_get_uri(bridge().view) : nullptr;
  return uri ? uri : "";
}

void listen(const protocol::Call& call, const protocol::Answer& answer) {
  auto event = protocol::event_arg(call.cmd, call.args);
  if (!event) return refuse(answer, event.error());
  ++bridge().listeners[*event];
  answer("null");
}

void unlisten(const protocol::Call& call, const protocol::Answer& answer) {
  auto event = protocol::text_arg(call.cmd, call.args, "event");
  if (!event) return refuse(answer, event.error());
  auto listening = bridge().listeners.find(*event);
  if (listening != bridge().listeners.end() && listening->second > 0) --listening->second;
  answer("null");
}

void open_dialog(const protocol::Call& call, const protocol::Answer& answer) {
  auto options = protocol::dialog_options(call.args);
  if (!options) return refuse(answer, options.error());
  dialog::open_files(bridge().window, *options, [options = *options, answer](std::vector<std::string> paths) {
    answer(protocol::dialog_answer(options, paths));
  });
}

void open_url(const protocol::Call& call, const protocol::Answer& answer) {
  auto url = protocol::text_arg(call.cmd, call.args, "url");
  if (!url) return refuse(answer, url.error());
  if (auto in_scope = grants::check_opener_url(*url); !in_scope) return refuse(answer, in_scope.error());
  GError* error = nullptr;
  if (!gtk_show_uri_on_window(bridge().window, url->c_str(), GDK_CURRENT_TIME, &error)) {
    std::string why = error ? error->message : "no handler";
    if (error) g_error_free(error);
    return refuse(answer, "the desktop could not open the URL: " + why);
  }
  answer("null");
}

void platform_call(const protocol::Call& call, const protocol::Answer& answer) {
  const std::string page = current_page();
  if (auto granted = grants::check(call.cmd, {grants::kWindowLabel, page}); !granted)
    return refuse(answer, granted.error());
  if (call.cmd == "plugin:event|listen") return listen(call, answer);
  if (call.cmd == "plugin:event|unlisten") return unlisten(call, answer);
  if (call.cmd == "plugin:dialog|open") return open_dialog(call, answer);
  if (call.cmd == "plugin:opener|open_url") return open_url(call, answer);
}

void command_call(const protocol::Call& call, const protocol::Answer& answer) {
  bool taken = commands::dispatch(bridge().app, call.cmd, call.args,
                                  [answer](std::expected<std::string, std::string> result) { answer(result); });
  if (!taken) refuse(answer, "command " + call.cmd + " not found");
}

// The sender's page is checked on every message: only the app's own pages
// reach the commands.
void handle(JSCValue* message, const protocol::Answer& answer) {
  if (!grants::is_app_page(current_page())) return refuse(answer, "the bridge serves only the app's own pages");
  if (!jsc_value_is_string(message)) return refuse(answer, "invalid message: not a text");
  char* text = jsc_value_to_string(message);
  auto call = protocol::parse_call(text ? text : "");
  g_free(text);
  if (!call) return refuse(answer, call.error());
  if (protocol::is_platform_command(call->cmd)) return platform_call(*call, answer);
  command_call(*call, answer);
}

gboolean message_received(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply, gpointer) {
  protocol::Answer answer = answer_for(reply, jsc_value_get_context(message));
  try {
    handle(message, answer);
  } catch (const std::exception&) {
    // Nothing may unwind into WebKit; the text could quote the message, so it stays out.
    refuse(answer, "the call failed inside the program");
  }
  return TRUE;  // the reply stays open until answered
}

}  // namespace

platform::EventSink event_sink() { return push_event; }

void attach(GtkWindow* window, WebKitWebView* view, const platform::AppContext& app) {
  Bridge& b = bridge();
  b.app = app;
  b.window = window;
  b.view = view;
  WebKitUserContentManager* content = webkit_web_view_get_user_content_manager(view);
  webkit_user_content_manager_register_script_message_handler_with_reply(content, kHandlerName, kWorldName);
  for (const char* source : {kRelayScript, kLinkClickScript}) {
    WebKitUserScript* script = webkit_user_script_new_for_world(source, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                                WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, kWorldName,
                                                                kAppPagesOnly, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);
  }
  g_signal_connect(content, "script-message-with-reply-received::tolvaske", G_CALLBACK(message_received), nullptr);
  g_signal_connect(view, "load-changed", G_CALLBACK(page_changed), nullptr);
  // Closing the window may leave events and answers queued for the last turn
  // of the main loop: they find no view and are dropped.
  g_signal_connect(view, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer) { bridge().view = nullptr; }), nullptr);
}

}  // namespace tolvaske::shell::bridge
