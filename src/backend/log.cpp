#include "backend/log.h"

#include <deque>
#include <mutex>

#include <fmt/format.h>

#include "record_json.h"
#include "utf8.h"

namespace tolvaske::backend {

namespace {

constexpr size_t kLogCapacity = 400;
constexpr size_t kMaxMessageBytes = 4096;

struct LogBuffer {
  std::mutex mutex;
  std::deque<models::AgentLogEntry> entries;
};

// Never destroyed: tasks may still log while the process exits.
LogBuffer& log_buffer() {
  static auto* buffer = new LogBuffer;
  return *buffer;
}

// Control characters escaped (a line feed as "\n", others as "\xNN"), the
// text made valid UTF-8 and cut at a code point boundary.
std::string printable(std::string_view message) {
  std::string valid = utf8::to_valid(message);
  std::string out;
  out.reserve(valid.size());
  for (size_t at = 0; at < valid.size();) {
    auto cp = utf8::next_code_point(valid, at);
    char32_t c = cp ? cp->first : U'\uFFFD';
    size_t len = cp ? cp->second : 1;
    std::string piece;
    if (c == U'\n')
      piece = "\\n";
    else if (c == U'\r')
      piece = "\\r";
    else if (c == U'\t')
      piece = "\\t";
    else if (c < 0x20 || c == 0x7F || (c >= 0x80 && c < 0xA0))
      piece = fmt::format("\\x{:02x}", static_cast<uint32_t>(c));
    else
      piece.assign(valid, at, len);
    if (out.size() + piece.size() > kMaxMessageBytes) {
      out += "…";
      break;
    }
    out += piece;
    at += len;
  }
  return out;
}

}  // namespace

std::string log_id(std::string_view id) {
  constexpr size_t kShownCharacters = 200;
  size_t at = 0;
  for (size_t shown = 0; at < id.size(); ++shown) {
    if (shown == kShownCharacters) return std::string(id.substr(0, at)) + "…";
    const auto point = utf8::next_code_point(id, at);
    at += point ? point->second : 1;  // a stray byte counts as one character
  }
  return std::string(id);
}

void log(const platform::AppContext& app, std::string_view level, std::string_view message) {
  models::AgentLogEntry entry = models::AgentLogEntry::make(std::string(level), printable(message));
  {
    LogBuffer& buffer = log_buffer();
    std::lock_guard lock(buffer.mutex);
    buffer.entries.push_back(entry);
    while (buffer.entries.size() > kLogCapacity) buffer.entries.pop_front();
  }
  if (!app.emit) return;
  try {
    app.emit("agent-log", models::to_compact_text(entry));
  } catch (...) {
    // A failed emit is dropped.
  }
}

std::vector<models::AgentLogEntry> recent_logs() {
  LogBuffer& buffer = log_buffer();
  std::lock_guard lock(buffer.mutex);
  return {buffer.entries.begin(), buffer.entries.end()};
}

}  // namespace tolvaske::backend
