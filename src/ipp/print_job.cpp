/*
 * Sends one file to a printer as a job and stops at the first step that fails. The order matters:
 * the path and the copy count are checked before the printer is contacted, the status answer is
 * handed to the conversion, and the request is built only when the conversion has settled the
 * document format. Two small guards hold the converted output and the open descriptor until
 * print_document returns, so both outlast the upload.
 */
#include "ipp/print_job.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <filesystem>
#include <utility>

#include <fmt/format.h>

#include "ipp/convert.h"
#include "ipp/exchange.h"
#include "ipp/request.h"
#include "ipp/response.h"
#include "ipp/status.h"
#include "platform/files.h"

namespace tolvaske::ipp {

namespace fs = std::filesystem;
using exchange::Request;

namespace {

// Owns one descriptor, with -1 for none. A copy would close the same descriptor twice, so create
// it in place and do not pass it by value.
struct FileCloser {
  int fd = -1;
  ~FileCloser() {
    if (fd >= 0) ::close(fd);
  }
};

// Conversion outputs have names of their own, so each is removed once sent.
struct OutputRemover {
  // Empty means there is nothing to remove. That is the case for a document sent as it is, so the
  // user's own file is not deleted.
  std::string path;
  ~OutputRemover() {
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    if (!path.empty()) fs::remove(path, ec);
  }
};

// `copies` is the count already checked against the IPP range.
std::expected<Request, std::string> build_print_job(const exchange::Uri& uri, const ConvertedDocument& doc,
                                                    const PrintOptions& options, uint32_t copies) {
  auto request = exchange::new_request(IPP_OP_PRINT_JOB, uri);
  if (!request) return std::unexpected(request.error());
  ipp_t* r = request->get();
  // Each later string is added only while the earlier ones succeeded, so the first error is the
  // one reported.
  auto ok = exchange::add_string(r, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", "tolvaske");
  if (ok) ok = exchange::add_string(r, IPP_TAG_OPERATION, IPP_TAG_MIMETYPE, "document-format", doc.document_format);
  if (ok && !options.title.empty())
    ok = exchange::add_string(r, IPP_TAG_OPERATION, IPP_TAG_NAME, "job-name", options.title);
  if (!ok) return std::unexpected(ok.error());
  // The job group starts here. Operation attributes have to be added above this line, since IPP
  // wants their group complete before the job's.
  ippAddInteger(r, IPP_TAG_JOB, IPP_TAG_INTEGER, "copies", static_cast<int>(copies));
  // With duplex off no "sides" is sent and the printer's default applies, whereas the colour mode
  // is always stated.
  if (options.duplex) ippAddString(r, IPP_TAG_JOB, IPP_TAG_KEYWORD, "sides", nullptr, "two-sided-long-edge");
  ippAddString(r, IPP_TAG_JOB, IPP_TAG_KEYWORD, "print-color-mode", nullptr, options.color ? "color" : "monochrome");
  if (options.landscape) ippAddInteger(r, IPP_TAG_JOB, IPP_TAG_ENUM, "orientation-requested", 4);
  return std::move(*request);
}

}  // namespace

std::expected<models::PrintResult, std::string> print_document(std::string_view uri, std::string_view path,
                                                               const PrintOptions& options, const Limits& limits) {
  struct stat st {};
  // An early check that the path leads somewhere: every stat failure reads as not found. Whether
  // the data is a regular file is settled when it is opened.
  if (::stat(std::string(path).c_str(), &st) != 0) return std::unexpected(fmt::format("File not found: {}", path));
  // IPP integers are signed 32-bit, so 2147483647 is the highest count. One more would turn
  // negative in build_print_job's cast.
  const uint32_t copies = std::max<uint32_t>(options.copies, 1);
  if (copies > static_cast<uint32_t>(INT32_MAX))
    return std::unexpected(
        fmt::format("Failed to build Print-Job: copies {} is outside the IPP range 1 to {}", copies, INT32_MAX));
  auto printer = query_printer_status(uri, limits);
  if (!printer) return std::unexpected(fmt::format("Could not reach printer: {}", printer.error()));
  auto doc = convert_for_printer(path, *printer);
  if (!doc) return std::unexpected(doc.error());
  // Set up straight after the conversion so that every return below removes the output.
  OutputRemover remover{doc->converted ? doc->path : std::string()};

  // A named pipe given as the file is refused instead of waiting for a
  // writer that never comes.
  auto data = platform::open_regular_file(doc->path);
  if (!data) return std::unexpected(fmt::format("Failed to open print data '{}': {}", doc->path, data.error()));
  // Declared after the remover and therefore destroyed before it: the file is closed first, then
  // deleted.
  FileCloser file{data->fd};

  auto parsed = exchange::parse_uri(uri);
  if (!parsed) return std::unexpected(fmt::format("Invalid printer URI: {}", parsed.error()));
  auto request = build_print_job(*parsed, *doc, options, copies);
  if (!request) return std::unexpected(fmt::format("Failed to build Print-Job: {}", request.error()));
  // The size comes from the opened file, not from the stat above, which describes the source
  // before conversion.
  auto response = exchange::post_with_document(*parsed, uri, request->get(), file.fd, data->size, limits);
  if (!response) return std::unexpected(fmt::format("Print submission failed: {}", response.error()));
  if (!is_success(response->status))
    return std::unexpected(
        fmt::format("Printer rejected the job ({}): {}", status_name(response->status), groups_text(*response)));
  models::PrintResult result;
  // An accepted job without a usable "job-id" still counts as submitted. IPP job ids start at 1,
  // so 0 marks an unknown one.
  result.job_id = find_int_attr(*response, "job-id").value_or(0);
  result.printer_uri = std::string(uri);
  result.document_format = doc->document_format;
  result.converted = doc->converted;
  result.status = "submitted";
  result.message = fmt::format("Job {} submitted ({} copies, {})", result.job_id, copies,
                               doc->converted ? "rendered via cupsfilter" : "sent as-is");
  return result;
}

}  // namespace tolvaske::ipp
