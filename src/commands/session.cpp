/*
 * Signs the operator in with an ID and a password, and out again. A login runs one way: check the
 * input, POST it as JSON, turn a refusal into readable text, map the reply to a session, store it
 * and only then start the backend. A step that fails returns its text at once, so nothing after it
 * runs. No state is kept here between calls; login, logout and the status query meet in the stored
 * session.
 */
#include "commands/session.h"

#include <fmt/format.h>

#include "backend/agent.h"
#include "http.h"
#include "record_json.h"
#include "server/answer_readers.h"
#include "service_url.h"
#include "storage/auth.h"
#include "utf8.h"

namespace tolvaske::commands {

namespace {

using models::Json;

// A reserved name: nothing real answers it by accident.
constexpr std::string_view kDefaultAuthUrl = "https://auth.tolvaske.example/auth";

// {"id":...,"key":...}, in that order, compact.
std::string login_body(std::string_view id, const std::string& password) {
  nlohmann::ordered_json body;
  body["id"] = id;
  body["key"] = password;
  // Bytes that are not valid UTF-8 become replacement characters; with the default handler dump
  // would throw instead.
  return body.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// Why the service refused: its "message" text exactly, else its body trimmed,
// else the status. Shown only to the operator who typed the password, never
// logged.
std::string refusal_text(const Json& body, std::string_view text, uint16_t status) {
  if (auto message = server::str_field(body, {"message"})) return std::move(*message);
  if (const std::string_view trimmed = utf8::trim(text); !trimmed.empty()) return std::string(trimmed);
  // Status 401 with a blank body gives "Authentication failed (401 Unauthorized)".
  return fmt::format("Authentication failed ({})", http::status_text(status));
}

models::AuthState session_from(const models::ServerLoginResponse& answer) {
  const models::TokenPayload& payload = answer.payload;
  models::AuthState session;
  session.is_logged_in = true;
  session.user_id = payload.u_id;
  session.user_type = payload.u_type;
  session.permission = payload.permission;
  session.business = payload.business;
  // A payload without a location falls back to its business.
  session.location_id = payload.location_id ? payload.location_id : payload.business;
  session.access_token = answer.access_token;
  session.refresh_token = answer.token;
  session.expires_in = answer.expires_in;
  return session;
}

}  // namespace

std::string auth_base_url(const server::EnvLookup& env) {
  return server::resolve("", "TOLVASKE_AUTH_URL", kDefaultAuthUrl, env);
}

std::expected<models::AuthState, std::string> login(const platform::AppContext& app, const std::string& id,
                                                    const std::string& password, const server::Options& options) {
  // Only the ID is trimmed: blanks around a password may belong to it, so it is sent as typed.
  const std::string_view user = utf8::trim(id);
  if (user.empty()) return std::unexpected(std::string("Please enter your ID"));
  if (password.empty()) return std::unexpected(std::string("Please enter your password"));

  auto client = http::make_client(options.json_timeout);
  if (!client) return std::unexpected(fmt::format("Failed to build HTTP client: {}", client.error()));
  http::Request request;
  request.method = "POST";
  request.url = service_url::endpoint(auth_base_url(options.env), "refresh-token");
  request.body = login_body(user, password);
  request.max_body = options.max_answer_bytes;
  auto answer = http::fetch(*client, request);
  if (!answer) {
    // Stage::send means that no final status had arrived. A later failure, such as a body over the
    // size limit, counts as a bad response.
    if (answer.error().stage == http::Stage::send)
      return std::unexpected(fmt::format("Could not reach auth server: {}", answer.error().text));
    return std::unexpected(fmt::format("Invalid auth server response: {}", answer.error().text));
  }

  const std::string text = http::decode_text(answer->body, answer->content_type);
  Json body = Json::parse(text, nullptr, false);
  // A body that is not JSON must not end the login here: it becomes null, and refusal_text can
  // still quote the raw text.
  if (body.is_discarded()) body = nullptr;
  if (answer->status < 200 || answer->status > 299) return std::unexpected(refusal_text(body, text, answer->status));

  auto reply = models::from_value_unquoted<models::ServerLoginResponse>(body);
  if (!reply) return std::unexpected(fmt::format("Unexpected auth response: {}", reply.error()));
  // A 2xx status is not enough: a reply with success false or an empty token must not be stored as
  // a session.
  if (!reply->success || reply->access_token.empty())
    return std::unexpected(std::string("Authentication failed: server returned no access token"));

  const models::AuthState session = session_from(*reply);
  // Stored before the agent starts, so a failed write leaves it unstarted.
  if (auto stored = storage::auth::write_auth_state(app, session); !stored) return std::unexpected(stored.error());
  backend::ensure_started(app);
  return session;
}

std::expected<models::AuthState, std::string> logout(const platform::AppContext& app) {
  backend::shutdown(app);
  // A default-constructed state stands for logged out. If storing it fails, the agent has already
  // been stopped.
  const models::AuthState logged_out;
  if (auto stored = storage::auth::write_auth_state(app, logged_out); !stored) return std::unexpected(stored.error());
  return logged_out;
}

models::AuthState login_status(const platform::AppContext& app) { return storage::auth::read_auth_state(app); }

}  // namespace tolvaske::commands
