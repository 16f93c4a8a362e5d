#include "server/request_frame.h"

#include <fmt/format.h>

#include "record_json.h"
#include "server/answer_readers.h"

namespace tolvaske::server {

namespace {

// Copying or writing out a JSON value recurses once per level of nesting, so
// an answer nested without bound could exhaust the stack of whoever holds it.
constexpr size_t kMaxAnswerDepth = 512;
// A parsed value takes 50 to 100 bytes of memory however short its text:
// 64 MiB of "{}," would take 2 GB. Two million values take at most about
// 170 MB; a relay answer of 5,000 orders, each with three files and their
// print options, holds about 470,000.
constexpr size_t kMaxAnswerValues = 2'000'000;

}  // namespace

std::expected<void, std::string> check_size(std::string_view text) {
  const models::JsonScan scan = models::scan_json(text, kMaxAnswerDepth);
  if (scan.too_deep_at != std::string_view::npos)
    return std::unexpected(fmt::format("answer nested deeper than {} levels", kMaxAnswerDepth));
  if (scan.values > kMaxAnswerValues)
    return std::unexpected(fmt::format("answer holds more than {} values", kMaxAnswerValues));
  return {};
}

std::string parse_error_text(const Json::exception& error) {
  const std::string_view text = error.what();
  return std::string(text.substr(0, text.find("; last read:")));
}

bool is_success(uint16_t status) { return status >= 200 && status <= 299; }

std::string bearer(const std::string& token) { return fmt::format("Bearer {}", token); }

std::expected<http::Client, std::string> build_client(const Options& options) {
  return http::make_client(options.json_timeout);
}

std::expected<http::Client, std::string> build_download_client(const Options& options) {
  return http::make_client(options.download_timeout);
}

std::expected<JsonAnswer, std::string> send_json(std::string_view method, const std::string& url,
                                                 const std::string& token, const Json& body, const Options& options) {
  auto client = build_client(options);
  if (!client) return std::unexpected(fmt::format("Failed to build HTTP client: {}", client.error()));
  http::Request request;
  request.method = std::string(method);
  request.url = url;
  request.headers = {{"Authorization", bearer(token)}};
  if (!body.is_null()) request.body = models::dump_compact(body);
  request.max_body = options.max_answer_bytes;
  auto answer = http::fetch(*client, request);
  if (!answer) {
    if (answer.error().stage == http::Stage::send)
      return std::unexpected(fmt::format("Failed to contact server: {}", answer.error().text));
    return std::unexpected(fmt::format("Invalid server response: {}", answer.error().text));
  }
  const std::string text = http::decode_text(answer->body, answer->content_type);
  if (auto sized = check_size(text); !sized)
    return std::unexpected(fmt::format("Invalid server response: {}", sized.error()));
  Json value = Json::parse(text, nullptr, false);
  if (value.is_discarded()) value = nullptr;
  return JsonAnswer{answer->status, std::move(value)};
}

std::string extract_error(const Json& body, uint16_t status) {
  if (auto message = str_field(body, {"message"})) return *message;
  return fmt::format("Server error ({})", http::status_text(status));
}

}  // namespace tolvaske::server
