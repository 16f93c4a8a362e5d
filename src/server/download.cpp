/*
 * Downloads one order file in two requests: the central service is asked for a download URL, then
 * that URL is streamed to disk. Chunks go through a sink into a temporary file in the spool
 * directory, which is renamed to its final name only after the whole answer has arrived with a
 * success status. DownloadState carries the open file between chunks, and its destructor removes
 * the partial file on every early return. Failures come back as error texts.
 */
#include "server/download.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "platform/dirs.h"
#include "platform/files.h"
#include "server/answer_readers.h"
#include "server/request_frame.h"
#include "service_url.h"
#include "utf8.h"

namespace tolvaske::server {

namespace fs = std::filesystem;
using models::OrderFile;
using models::OrderRecord;

namespace {

// Each value is encoded on its own, so an "&" or "=" inside an id cannot split the query into
// other fields.
std::string query_of(const std::string& file_id, const OrderRecord& order) {
  return fmt::format("file_id={}&order_id={}&location_id={}", http::form_encode(file_id),
                     http::form_encode(order.order_id), http::form_encode(order.location_id));
}

std::string with_query(const std::string& url, const std::string& query) {
  return url + (url.find('?') == std::string::npos ? "?" : "&") + query;
}

std::string system_error_text(int error) { return std::strerror(error); }

// A file being downloaded: a hidden temporary file beside its final name,
// removed unless it is renamed into place.
struct PartFile {
  fs::path path;
  int fd = -1;

  PartFile() = default;
  // A copy would close the same descriptor and unlink the same path a second time, so the file has
  // exactly one owner.
  PartFile(const PartFile&) = delete;
  PartFile& operator=(const PartFile&) = delete;
  ~PartFile() { discard(); }

  std::expected<void, std::string> open_in(const fs::path& dir) {
    // mkostemp writes the chosen name over the X characters, so it needs a writable buffer. Using
    // the target's own directory keeps the later rename within one directory.
    std::string pattern = (dir / ".download-XXXXXX").string();
    fd = ::mkostemp(pattern.data(), O_CLOEXEC);
    if (fd < 0) return std::unexpected(system_error_text(errno));
    // Set only after the file exists, so that discard has nothing to unlink when opening failed.
    path = pattern;
    return {};
  }

  std::expected<void, std::string> write(std::string_view chunk) { return platform::write_all(fd, chunk); }

  std::expected<void, std::string> commit(const fs::path& target) {
    const int closing = ::close(fd);
    // Cleared before the result is looked at: the descriptor must not be closed again by discard,
    // even when close reports an error. That error counts as a failed save because a delayed write
    // error can surface there.
    fd = -1;
    if (closing != 0) return std::unexpected(system_error_text(errno));
    // An existing file at the target is replaced in one step, so readers see either the old file
    // or the complete new one. On failure the path stays set and the destructor removes the
    // temporary file.
    if (::rename(path.c_str(), target.c_str()) != 0) return std::unexpected(system_error_text(errno));
    path.clear();
    return {};
  }

  // Can be called in any state and more than once; after a successful commit both fields are empty
  // and it does nothing.
  void discard() {
    if (fd >= 0) ::close(fd);
    fd = -1;
    if (!path.empty()) ::unlink(path.c_str());
    path.clear();
  }
};

struct DownloadState {
  fs::path spool_dir;
  PartFile part;
  bool opened = false;
};

// The spool directory is made, and the part file opened, only once a
// successful answer starts: a refused download leaves nothing behind.
std::expected<void, std::string> start_part_file(DownloadState& state) {
  // Runs for every chunk and once more at the end, so only the first successful call may create
  // the file.
  if (state.opened) return {};
  if (auto made = platform::create_dirs(state.spool_dir); !made)
    return std::unexpected(fmt::format("Could not create spool dir: {}", made.error()));
  if (auto opened = state.part.open_in(state.spool_dir); !opened)
    return std::unexpected(fmt::format("Failed to save file: {}", opened.error()));
  state.opened = true;
  return {};
}

std::expected<void, std::string> take_chunk(DownloadState& state, uint16_t status, std::string_view chunk) {
  // A refused answer's body is not wanted: stop reading it.
  if (!is_success(status)) return std::unexpected(std::string("refused"));
  if (auto started = start_part_file(state); !started) return started;
  if (auto wrote = state.part.write(chunk); !wrote)
    return std::unexpected(fmt::format("Failed to save file: {}", wrote.error()));
  return {};
}

// The space before the reason is left out when the status has none: "HTTP status 404 Not Found for
// url" against "HTTP status 599 for url".
std::string refused_status_text(uint16_t status, const std::string& url) {
  const std::string_view reason = http::reason_phrase(status);
  return fmt::format("Failed to download file: HTTP status {}{}{} for url ({})", status, reason.empty() ? "" : " ",
                     reason, http::redact_url(url));
}

std::expected<std::string, std::string> request_download_url(http::Client& client, const OrderRecord& order,
                                                             const std::string& file_id, const std::string& token,
                                                             const platform::AppContext& app, const Options& options) {
  http::Request request;
  request.method = "GET";
  request.url = with_query(service_url::endpoint(central_base_url(app, options), "file/download_token"),
                           query_of(file_id, order));
  request.headers = {{"Authorization", bearer(token)}};
  request.max_body = options.max_answer_bytes;
  auto answer = http::fetch(client, request);
  if (!answer) {
    if (answer.error().stage == http::Stage::send)
      return std::unexpected(fmt::format("download_token request failed: {}", answer.error().text));
    return std::unexpected(fmt::format("Invalid download_token response: {}", answer.error().text));
  }
  if (auto sized = check_size(answer->body); !sized)
    return std::unexpected(fmt::format("Invalid download_token response: {}", sized.error()));
  Json body;
  try {
    // Parsed before the status is judged, because a refusal's own message is read from the body by
    // extract_error. A refusal whose body is not JSON is therefore reported as an invalid
    // response.
    body = Json::parse(answer->body);
  } catch (const Json::exception& error) {
    return std::unexpected(fmt::format("Invalid download_token response: {}", parse_error_text(error)));
  }
  if (!is_success(answer->status)) return std::unexpected(extract_error(body, answer->status));
  auto url = str_field(body, {"download_url"});
  if (!url) return std::unexpected(std::string("download_token missing download_url"));
  return *url;
}

std::expected<fs::path, std::string> fetch_file(http::Client& client, const std::string& url, const fs::path& spool_dir,
                                                const fs::path& target, const Options& options) {
  DownloadState state{spool_dir, {}, false};
  // No Authorization header is set here: the session token goes to the central service only, not
  // to the URL it answered with.
  http::Request request;
  request.method = "GET";
  request.url = url;
  request.max_body = options.max_download_bytes;
  const http::BodySink sink = [&state](uint16_t status, std::string_view chunk) {
    return take_chunk(state, status, chunk);
  };
  auto answer = http::perform(client, request, sink);
  if (!answer) {
    const http::Failure& failure = answer.error();
    // A refused answer is a refusal, whatever became of its body.
    if (failure.status != 0 && !is_success(failure.status))
      return std::unexpected(refused_status_text(failure.status, url));
    // The sink's own errors are already worded for the caller by take_chunk, so they pass
    // unchanged; the other stages get a prefix here.
    if (failure.stage == http::Stage::sink) return std::unexpected(failure.text);
    if (failure.stage == http::Stage::read)
      return std::unexpected(fmt::format("Failed to read downloaded file: {}", failure.text));
    return std::unexpected(fmt::format("Failed to download file: {}", failure.text));
  }
  // The sink sees a refusal only when a chunk arrives, so a refused answer with an empty body is
  // caught here.
  if (!is_success(answer->status)) return std::unexpected(refused_status_text(answer->status, url));
  // An empty file brings no chunk, so nothing has been opened yet; this creates the empty file
  // that commit renames. Otherwise it does nothing.
  if (auto started = start_part_file(state); !started) return std::unexpected(started.error());
  if (auto saved = state.part.commit(target); !saved)
    return std::unexpected(fmt::format("Failed to save file: {}", saved.error()));
  return target;
}

}  // namespace

std::string safe_file_name(const OrderFile& file) {
  const std::string prefix = fmt::format("{}_", file.file_index);
  std::string name;
  for (size_t at = 0; at < file.name.size();) {
    const auto point = utf8::next_code_point(file.name, at);
    // A character of several bytes becomes a single "_", and a byte that is not valid UTF-8 counts
    // as one character. With index 3, "Ä b.pdf" gives "3___b.pdf".
    const size_t length = point ? point->second : 1;
    const char c = file.name[at];
    const bool keep = length == 1 && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                                      c == '-' || c == '.' || c == '_');
    name.push_back(keep ? c : '_');
    at += length;
  }
  // A file system takes at most 255 bytes per name: keep the end, where the
  // extension is.
  constexpr size_t kMaxName = 255;
  // The prefix has at most 21 bytes, so the subtraction cannot wrap. With "12_" and a 300-byte
  // name, the last 252 bytes stay; the name is plain ASCII by now, so the cut splits no character.
  if (prefix.size() + name.size() > kMaxName) name = name.substr(name.size() - (kMaxName - prefix.size()));
  return prefix + name;
}

std::expected<fs::path, std::string> download_order_file(const platform::AppContext& app, const OrderRecord& order,
                                                         const OrderFile& file, const fs::path& spool_dir,
                                                         const Options& options) {
  auto auth = auth_headers(app);
  if (!auth) return std::unexpected(auth.error());
  auto client = build_download_client(options);
  if (!client) return std::unexpected(fmt::format("Failed to build HTTP client: {}", client.error()));
  // The storage key stands in when the file has no id; with neither, the call ends before any
  // request is sent.
  const std::optional<std::string> file_id = file.file_id ? file.file_id : file.key;
  if (!file_id) return std::unexpected(fmt::format("file {} has no file_id", file.file_index));
  auto url = request_download_url(*client, order, *file_id, auth->token, app, options);
  if (!url) return std::unexpected(url.error());
  const fs::path target = spool_dir / safe_file_name(file);
  // The same client serves both requests, so the limits set by build_download_client hold for the
  // token request too.
  return fetch_file(*client, *url, spool_dir, target, options);
}

}  // namespace tolvaske::server
