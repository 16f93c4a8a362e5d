#include "ipp/convert.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <ranges>

#include <fmt/format.h>

#include "ipp/format.h"
#include "ipp/generic_ppd.h"
#include "platform/dirs.h"
#include "platform/files.h"
#include "system.h"
#include "utf8.h"

namespace tolvaske::ipp {

namespace fs = std::filesystem;

namespace {

// Runs that never end are killed; a large document can take minutes.
constexpr auto kConversionTimeLimit = std::chrono::minutes(15);

std::atomic<uint64_t> conversion_counter{0};

// A new, empty output file of our own: two conversions never share one.
std::expected<fs::path, std::string> create_output(const fs::path& dir, std::string_view target) {
  std::string type(target);
  std::replace(type.begin(), type.end(), '/', '_');
  for (;;) {
    fs::path path = dir / fmt::format("tolvaske_{}_{}_{}", ::getpid(), ++conversion_counter, type);
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) {
      ::close(fd);
      return path;
    }
    if (errno != EEXIST)
      return std::unexpected(
          fmt::format("Failed to create conversion output '{}': {}", path.string(), std::strerror(errno)));
  }
}

// Rewritten through a temporary file and a rename, so a conversion running
// meanwhile reads the old or the new file, never a part.
std::expected<fs::path, std::string> write_generic_ppd(const fs::path& dir) {
  fs::path ppd = dir / "tolvaske_generic.ppd";
  fs::path tmp = dir / fmt::format("tolvaske_generic.ppd.{}.{}.tmp", ::getpid(), ++conversion_counter);
  auto written = platform::replace_file(ppd, tmp, generic_ppd(), 0644);
  if (!written) {
    std::error_code ec;
    fs::remove(tmp, ec);
    return std::unexpected(fmt::format("Failed to write generic PPD '{}': {}", ppd.string(), written.error()));
  }
  return ppd;
}

// A relative path beginning with "-" would read as an option.
std::string as_operand(std::string_view path) {
  return path.starts_with('-') ? "./" + std::string(path) : std::string(path);
}

// A line that cupsfilter or a filter wrote at a CUPS log level ("DEBUG:",
// "INFO:", "ERROR:" ...): an upper-case word and a colon.
std::string_view level_of(std::string_view line) {
  const auto in_level = [](char c, bool first) { return (c >= 'A' && c <= 'Z') || (!first && c >= '0' && c <= '9'); };
  size_t end = 0;
  while (end < line.size() && in_level(line[end], end == 0)) ++end;
  return end > 0 && end < line.size() && line[end] == ':' ? line.substr(0, end) : std::string_view();
}

// What went wrong, without what cupsfilter logs along the way: its DEBUG
// lines hold its arguments, temporary paths and the whole environment. Kept:
// the filters' ERROR lines and the lines without a level, which are
// cupsfilter's own errors ("cupsfilter: No filter to convert ...") and the
// shell's ("sh: 1: cupsfilter: not found").
std::string error_lines(std::string_view err) {
  std::string kept;
  for (const auto piece : std::views::split(err, '\n')) {
    const std::string_view line = utf8::trim(std::string_view(piece.begin(), piece.end()));
    const std::string_view level = level_of(line);
    if (line.empty() || (!level.empty() && level != "ERROR")) continue;
    if (!kept.empty()) kept.push_back('\n');
    kept.append(line);
  }
  return kept;
}

// The runner's wording with the program in place of the shell's command line.
std::string cupsfilter_failure(const system::RunEnd& end, std::chrono::milliseconds limit) {
  if (end.timed_out) return fmt::format("`cupsfilter` timed out after {} ms", limit.count());
  const std::string errors = error_lines(end.err);
  const std::string how = end.signal != 0 ? fmt::format("`cupsfilter` was terminated by signal {}", end.signal)
                                          : fmt::format("`cupsfilter` exited with code {}", end.exit_code);
  return errors.empty() ? how : fmt::format("{}: {}", how, errors);
}

}  // namespace

std::expected<ConvertedDocument, std::string> convert_for_printer(std::string_view path,
                                                                  const models::PrinterInfo& printer) {
  std::string source = source_type(path);
  if (printer.document_formats.empty()) return ConvertedDocument{std::string(path), source, false};
  std::string target = target_type(printer.document_formats, source);
  if (target == source) return ConvertedDocument{std::string(path), source, false};

  auto dir = platform::private_temp_dir();
  if (!dir)
    return std::unexpected(fmt::format("Failed to write generic PPD '{}': {}", "tolvaske_generic.ppd", dir.error()));
  auto ppd = write_generic_ppd(*dir);
  if (!ppd) return std::unexpected(ppd.error());
  auto output = create_output(*dir, target);
  if (!output) return std::unexpected(output.error());

  using system::shell_quote;
  std::string script =
      fmt::format("cupsfilter -P {} -m {} {} > {}", shell_quote(ppd->string()), shell_quote(cupsfilter_type(target)),
                  shell_quote(as_operand(path)), shell_quote(output->string()));
  constexpr auto kLimit = std::chrono::duration_cast<std::chrono::milliseconds>(kConversionTimeLimit);
  auto ran = system::run_shell_to_end(script, kLimit);
  std::error_code ec;
  if (!ran || !ran->succeeded()) {
    fs::remove(*output, ec);
    return std::unexpected(ran ? cupsfilter_failure(*ran, kLimit) : ran.error());
  }
  auto size = fs::file_size(*output, ec);
  if (ec || size == 0) {
    fs::remove(*output, ec);
    return std::unexpected(fmt::format("cupsfilter produced no output when rendering '{}' to {}", path, target));
  }
  return ConvertedDocument{output->string(), target, true};
}

}  // namespace tolvaske::ipp
