/*
 * Answers requests for the app's scheme from the asset table. register_app_scheme sets up the
 * scheme and hands WebKit the table and policy as one Site; WebKit then calls answer for each
 * request, which ends it with either a full response or an error through fail.
 */
#include "shell/scheme.h"

#include <string>

#include <libsoup/soup.h>

#include "shell/grants.h"

namespace tolvaske::shell::scheme {

namespace {

// Owns a copy of the policy text, since the caller's view need not outlive the registration.
struct Site {
  assets::Table table;
  std::string csp;
};

void fail(WebKitURISchemeRequest* request, const char* message) {
  GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, message);
  // WebKit does not take over the error, so it is freed here.
  webkit_uri_scheme_request_finish_error(request, error);
  g_error_free(error);
}

void answer(WebKitURISchemeRequest* request, gpointer data) {
  const auto* site = static_cast<const Site*>(data);
  // Only tolvaske://localhost/...: the one origin the page and its grants know.
  if (!grants::is_app_page(webkit_uri_scheme_request_get_uri(request))) return fail(request, "not found");
  const char* path = webkit_uri_scheme_request_get_path(request);
  // A null path is served as an empty one, because building a string view from null is undefined.
  auto served = assets::serve(site->table, path ? path : "");
  if (!served) return fail(request, "the asset table cannot serve the start page");

  // The body moves to the heap before its address is taken; the bytes then point into it without a
  // copy, and free it with their last reference.
  auto* body = new std::string(std::move(served->body));
  GBytes* bytes = g_bytes_new_with_free_func(
      body->data(), body->size(), [](gpointer p) { delete static_cast<std::string*>(p); }, body);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, g_bytes_get_size(bytes));
  const std::string mime(served->mime);
  // The content type proper goes without parameters: "text/html; charset=utf-8" becomes
  // "text/html". Without a semicolon, find gives npos and the whole text is kept.
  webkit_uri_scheme_response_set_content_type(response, mime.substr(0, mime.find(';')).c_str());
  // The full type, charset included, as the page's own requests see it.
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", mime.c_str());
  soup_message_headers_append(headers, "Content-Security-Policy", site->csp.c_str());
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  // WebKit holds its own reference to the response, which holds the stream and its bytes, so the
  // body outlives these releases while it is still being read.
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

}  // namespace

void register_app_scheme(WebKitWebContext* context, assets::Table table, std::string_view csp) {
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kScheme);
  // The site lives as long as the process, like the context.
  webkit_web_context_register_uri_scheme(context, kScheme, answer, new Site{table, std::string(csp)}, nullptr);
}

}  // namespace tolvaske::shell::scheme
