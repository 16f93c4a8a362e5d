// One request to a service: the HTTP client with the bounds of Options, a
// JSON exchange with a bearer token, and the checks every answer passes.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "http.h"
#include "models.h"
#include "server/settings.h"

namespace tolvaske::server {

using models::Json;

std::expected<http::Client, std::string> build_client(const Options& options = {});
std::expected<http::Client, std::string> build_download_client(const Options& options = {});

struct JsonAnswer {
  uint16_t status = 0;
  Json body;  // null when the answer is not JSON
};

// One JSON request with a bearer token; `body` null sends none. Every status
// is returned; the caller judges it.
std::expected<JsonAnswer, std::string> send_json(std::string_view method, const std::string& url,
                                                 const std::string& token, const Json& body,
                                                 const Options& options = {});

// The answer's "message" text, else "Server error (<code> <reason>)".
std::string extract_error(const Json& body, uint16_t status);

// 2xx.
bool is_success(uint16_t status);
// The Authorization header's value for `token`.
std::string bearer(const std::string& token);

// What the parsed answer would cost, checked on its text: refused when
// nested too deeply or holding too many values.
std::expected<void, std::string> check_size(std::string_view text);
// The parser's text without the input it quotes after "; last read:", which
// may be part of a token or a signed URL.
std::string parse_error_text(const Json::exception& error);

}  // namespace tolvaske::server
