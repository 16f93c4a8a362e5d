/*
 * Catches a file that is a PDF by name only: the name is tested first, so other types are never
 * opened, and then the file's leading bytes are searched for the marker.
 */
#include "ipp/content.h"

#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "ipp/format.h"
#include "platform/files.h"

namespace tolvaske::ipp {

namespace {

constexpr size_t kHeaderWindow = 1024;

// The first bytes of a regular file; none when it cannot be read.
std::optional<std::string> head_of(std::string_view path) {
  auto file = platform::open_regular_file(std::filesystem::path(path));
  if (!file) return std::nullopt;
  platform::UniqueFd fd(file->fd);
  std::string head(kHeaderWindow, '\0');
  size_t got = 0;
  // One read may return less than asked: a 300-byte file gives 300, then 0, which ends the loop.
  while (got < head.size()) {
    const ssize_t n = ::read(fd.get(), head.data() + got, head.size() - got);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    got += static_cast<size_t>(n);
  }
  // Drops the unfilled zeros; an empty file gives an empty string, not nullopt, and so is refused
  // as a PDF.
  head.resize(got);
  return head;
}

}  // namespace

std::expected<void, std::string> check_pdf_content(std::string_view path) {
  if (source_type(path) != "application/pdf") return {};
  const auto head = head_of(path);
  // The marker must fit whole in the window, so offset 1019 is the last that matches.
  if (!head || head->find("%PDF-") != std::string::npos) return {};
  return std::unexpected(fmt::format(
      "'{}' is not a PDF document: its name says PDF, but its content is something else. Nothing was sent to the "
      "printer; save or export the file as PDF and try again.",
      std::filesystem::path(path).filename().string()));
}

}  // namespace tolvaske::ipp
