/*
 * Asks a printer for its state, converts a file to a format it lists, submits it as a job, and
 * reads, cancels or lists jobs. Each operation parses the URI, builds a request, posts it through
 * exchange, checks the IPP status and picks attributes out of the decoded groups. Printing queries
 * the printer first, because its listed formats decide whether cupsfilter must run, then sends the
 * original or the converted file. Conversions share a name counter and one PPD file in the private
 * temp directory. Failures come back as text in std::expected, usually with a prefix saying which
 * step failed.
 */
#include "ipp/ipp.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <filesystem>
#include <map>
#include <utility>

#include <fmt/format.h>

#include "ipp/discovery.h"
#include "ipp/exchange.h"
#include "platform/dirs.h"
#include "platform/files.h"
#include "system.h"
#include "utf8.h"

namespace tolvaske::ipp {

namespace fs = std::filesystem;
using utf8::lower_ascii;
using exchange::Request;

// ---- Reading responses ---------------------------------------------------------

const Attribute* group_attr(const Response& response, std::string_view name) {
  // The first match in group order wins, whatever its type. The pointer leads into the response
  // and must not outlive it.
  for (const Group& group : response.groups)
    for (const Attribute& attribute : group.attributes)
      if (attribute.name == name) return &attribute;
  return nullptr;
}

namespace {

// The value of an attribute sent with one value; a list is no single value.
const Value* single_value(const Attribute* attribute) {
  // Null passes through as null, so a lookup can be nested here directly. An attribute with no
  // values or with two also gives null.
  return attribute && attribute->values.size() == 1 ? &attribute->values.front() : nullptr;
}

// Enumerations count as integers because IPP sends states such as printer-state and job-state as
// enums. Null is accepted and is false, so callers can test and use a value in one condition.
bool is_int(const Value* value) {
  return value && (value->type == ValueType::integer || value->type == ValueType::enumeration);
}

}  // namespace

// Unlike group_attr, this does not stop at the first attribute of that name: one holding a list or
// text is passed over and the search goes on through later attributes and groups.
std::optional<int32_t> find_int_attr(const Response& response, std::string_view name) {
  for (const Group& group : response.groups) {
    for (const Attribute& attribute : group.attributes) {
      if (attribute.name != name) continue;
      if (const Value* v = single_value(&attribute); is_int(v)) return v->number;
    }
  }
  return std::nullopt;
}

// Relies on the text field for numbers too, which is how marker-levels becomes a list of strings.
std::string value_text(const Value& value) { return value.text; }

std::vector<std::string> attr_list(const Attribute& attribute) {
  std::vector<std::string> out;
  for (const Value& v : attribute.values) out.push_back(value_text(v));
  return out;
}

// The numbers are IPP printer states. Job states use the same numbers for other things, so a
// job-state must not be labelled here.
std::string state_label(int32_t state) {
  switch (state) {
    case 3: return "Idle / Ready";
    case 4: return "Processing (printing)";
    case 5: return "Stopped (attention required)";
    default: return fmt::format("Unknown state ({})", state);
  }
}

std::string status_name(uint16_t status) {
  // Never destroyed: the agent's tasks may still ask while the process exits.
  static const auto& kNames = *new std::map<uint16_t, const char*>{
      {0x0000, "SuccessfulOk"},
      {0x0001, "SuccessfulOkIgnoredOrSubstitutedAttributes"},
      {0x0002, "SuccessfulOkConflictingAttributes"},
      {0x0400, "ClientErrorBadRequest"},
      {0x0401, "ClientErrorForbidden"},
      {0x0402, "ClientErrorNotAuthenticated"},
      {0x0403, "ClientErrorNotAuthorized"},
      {0x0404, "ClientErrorNotPossible"},
      {0x0405, "ClientErrorTimeout"},
      {0x0406, "ClientErrorNotFound"},
      {0x0407, "ClientErrorGone"},
      {0x0408, "ClientErrorRequestEntityTooLong"},
      {0x0409, "ClientErrorRequestValueTooLong"},
      {0x040A, "ClientErrorDocumentFormatNotSupported"},
      {0x040B, "ClientErrorAttributesOrValuesNotSupported"},
      {0x040C, "ClientErrorUriSchemeNotSupported"},
      {0x040D, "ClientErrorCharsetNotSupported"},
      {0x040E, "ClientErrorConflictingAttributes"},
      {0x040F, "ClientErrorCompressionNotSupported"},
      {0x0410, "ClientErrorCompressionError"},
      {0x0411, "ClientErrorDocumentFormatError"},
      {0x0412, "ClientErrorDocumentAccessError"},
      {0x0500, "ServerErrorInternalError"},
      {0x0501, "ServerErrorOperationNotSupported"},
      {0x0502, "ServerErrorServiceUnavailable"},
      {0x0503, "ServerErrorVersionNotSupported"},
      {0x0504, "ServerErrorDeviceError"},
      {0x0505, "ServerErrorTemporaryError"},
      {0x0506, "ServerErrorNotAcceptingJobs"},
      {0x0507, "ServerErrorBusy"},
      {0x0508, "ServerErrorJobCanceled"},
      {0x0509, "ServerErrorMultipleDocumentJobsNotSupported"},
  };
  // A code outside the table, such as 0x04FF, reads as "UnknownStatusCode", so the number itself
  // does not reach the message.
  auto it = kNames.find(status);
  return it == kNames.end() ? "UnknownStatusCode" : it->second;
}

// Covers the three Successful codes of status_name. With 0x0001 the printer ignored or replaced
// something asked for, yet the request still counts as done.
bool is_success(uint16_t status) { return status <= 0x0002; }

// Writes one line for each group, with pairs such as "copies=2; sides=[a, b]". An attribute
// without values shows as "[]". print_document puts this text in its rejection message.
std::string groups_text(const Response& response) {
  std::vector<std::string> lines;
  for (const Group& group : response.groups) {
    std::vector<std::string> pairs;
    for (const Attribute& a : group.attributes) {
      std::string value = a.values.size() == 1
                              ? value_text(a.values.front())
                              : fmt::format("[{}]", fmt::join(attr_list(a), ", "));
      pairs.push_back(a.name + "=" + value);
    }
    lines.push_back(fmt::format("{}", fmt::join(pairs, "; ")));
  }
  return fmt::format("{}", fmt::join(lines, "\n"));
}

// ---- Printer status ------------------------------------------------------------------

namespace {

// A field whose attribute is missing or has an unexpected type keeps the default PrinterInfo gives
// it, so a sparse answer is no error. The URI doubles as the name because no name is requested
// from the printer.
models::PrinterInfo printer_info_from(std::string_view uri, const Response& response) {
  models::PrinterInfo info;
  info.name = std::string(uri);
  info.uri = std::string(uri);
  // The number and its label are set together, so they cannot disagree.
  if (const Value* v = single_value(group_attr(response, "printer-state")); is_int(v)) {
    info.state = v->number;
    info.state_label = state_label(v->number);
  }
  // List attributes skip single_value: a printer with one reason sends one value, and that becomes
  // a list of one.
  if (const Attribute* a = group_attr(response, "printer-state-reasons")) info.state_reasons = attr_list(*a);
  // A boolean arrives in the number field, zero for false, so its type is checked apart from
  // is_int.
  if (const Value* v = single_value(group_attr(response, "printer-is-accepting-jobs"));
      v && v->type == ValueType::boolean)
    info.accepting_jobs = v->number != 0;
  if (const Value* v = single_value(group_attr(response, "queued-job-count")); is_int(v))
    info.queued_job_count = v->number;
  if (const Attribute* a = group_attr(response, "marker-names")) info.marker_names = attr_list(*a);
  if (const Attribute* a = group_attr(response, "marker-levels")) info.marker_levels = attr_list(*a);
  // When the printer does not send this, the list stays empty, and convert_for_printer then sends
  // the file unconverted.
  if (const Attribute* a = group_attr(response, "document-format-supported"))
    info.document_formats = attr_list(*a);
  return info;
}

}  // namespace

std::expected<models::PrinterInfo, std::string> query_printer_status(std::string_view uri,
                                                                    const Limits& limits) {
  auto parsed = exchange::parse_uri(uri);
  if (!parsed) return std::unexpected(fmt::format("Invalid printer URI '{}': {}", uri, parsed.error()));
  auto request = exchange::new_request(IPP_OP_GET_PRINTER_ATTRIBUTES, *parsed);
  if (!request) return std::unexpected(fmt::format("Failed to build IPP request: {}", request.error()));
  // These are the attributes printer_info_from reads. A new field there needs its name here as
  // well, or the printer may leave it out.
  static const char* const kRequested[] = {
      "printer-state", "printer-state-reasons", "printer-is-accepting-jobs", "queued-job-count",
      "marker-names",  "marker-levels",         "document-format-supported"};
  ippAddStrings(request->get(), IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes",
                static_cast<int>(std::size(kRequested)), nullptr, kRequested);
  auto response = exchange::post(*parsed, uri, request->get(), limits);
  if (!response) return std::unexpected(fmt::format("IPP request failed: {}", response.error()));
  // A decoded answer can still be a refusal: post fails when there is no usable answer, while this
  // catches an IPP error status inside one.
  if (!is_success(response->status))
    return std::unexpected(fmt::format("Printer rejected request: {}", status_name(response->status)));
  return printer_info_from(uri, *response);
}

// ---- Document format choice and conversion -----------------------------------------

namespace {

// This is the text cupsfilter gets through -P. A4 is 595 by 842 points, and its imageable area 17
// 17 578 825 leaves 17 points on each side. In the cupsFilter2 lines the number is the cost of a
// step, so PDF to PWG raster costs 0 for pdftopdf plus 50 for gstoraster.
constexpr std::string_view kGenericPpd =
    "*PPD-Adobe: \"4.3\"\n"
    "*%!PS-Adobe-3.0\n"
    "*LanguageLevel: \"3\"\n"
    "*FileVersion: \"1.0\"\n"
    "*FormatVersion: \"4.3\"\n"
    "*Manufacturer: \"Generic\"\n"
    "*Product: \"(Tolvaske Generic)\"\n"
    "*PCFileName: \"tolvaske-generic.ppd\"\n"
    "*PSVersion: \"(3010.000) 0\"\n"
    "*ModelName: \"Tolvaske Generic\"\n"
    "*NickName: \"Tolvaske Generic\"\n"
    "*DefaultPageSize: Letter\n"
    "*PageSize Letter/Letter: \"0 0 612 792\"\n"
    "*PageSize A4/A4: \"0 0 595 842\"\n"
    "*PageSize Legal/Legal: \"0 0 612 1008\"\n"
    "*PageRegion Letter/Letter: \"0 0 612 792\"\n"
    "*PageRegion A4/A4: \"0 0 595 842\"\n"
    "*PageRegion Legal/Legal: \"0 0 612 1008\"\n"
    "*ImageableArea Letter/Letter: \"18 18 594 774\"\n"
    "*ImageableArea A4/A4: \"17 17 578 825\"\n"
    "*ImageableArea Legal/Legal: \"18 18 594 990\"\n"
    "*DefaultImageableArea: Letter\n"
    "*PaperDimension Letter/Letter: \"612 792\"\n"
    "*PaperDimension A4/A4: \"595 842\"\n"
    "*PaperDimension Legal/Legal: \"612 1008\"\n"
    "*DefaultPaperDimension: Letter\n"
    "*Throughput: \"1\"\n"
    "*cupsFilter2: \"application/pdf application/vnd.cups-pdf 0 pdftopdf\"\n"
    "*cupsFilter2: \"application/vnd.cups-pdf application/pdf 0 pdftopdf\"\n"
    "*cupsFilter2: \"application/vnd.cups-pdf application/postscript 0 pdftops\"\n"
    "*cupsFilter2: \"application/vnd.cups-pdf image/pwg-raster 50 gstoraster\"\n"
    "*cupsFilter2: \"application/postscript image/pwg-raster 50 gstoraster\"\n"
    "*cupsFilter2: \"image/png image/pwg-raster 50 imagetoraster\"\n"
    "*cupsFilter2: \"image/jpeg image/pwg-raster 50 imagetoraster\"\n"
    "*cupsFilter2: \"image/tiff image/pwg-raster 50 imagetoraster\"\n"
    "*cupsFilter2: \"text/plain application/pdf 10 texttopdf\"\n"
    "*End\n";

// The formats we send, best first, and what cupsfilter is asked for to make
// each. Debian's cupsfilter names real PostScript "vnd.cups-postscript" and
// cannot make PCL or application/pwg-raster at all (empty).
struct Target {
  // Has to match the spelling in source_type, capitals included, since target_type compares them
  // with ==. Only the printer's own list is matched without regard to case.
  std::string_view type;
  std::string_view cupsfilter_type;
};
// Row order is the preference; the order of the printer's list plays no part. PNG and JPEG have no
// row, so such files are rendered even for a printer that lists them.
constexpr Target kTargets[] = {
    {"application/pdf", "application/pdf"},
    {"application/postscript", "application/vnd.cups-postscript"},
    {"application/vnd.hp-PCL", ""},
    {"application/pwg-raster", ""},
    {"image/pwg-raster", "image/pwg-raster"},
};

// Runs that never end are killed; a large document can take minutes.
constexpr auto kConversionTimeLimit = std::chrono::minutes(15);

// For a target outside the table the caller's own view comes back, so the result is good only as
// long as the string behind it.
std::string_view cupsfilter_type_for(std::string_view target) {
  for (const Target& t : kTargets)
    if (t.type == target) return t.cupsfilter_type;
  return target;
}

// Numbers both conversion outputs and temporary PPD names. It is atomic so that conversions
// running at once draw different numbers, and the process id in the names keeps processes apart.
std::atomic<uint64_t> conversion_counter{0};

// A new, empty output file of our own: two conversions never share one.
std::expected<fs::path, std::string> create_output(const fs::path& dir, std::string_view target) {
  // A slash would make the name point into a subdirectory, so "application/pdf" becomes
  // "application_pdf".
  std::string type(target);
  std::replace(type.begin(), type.end(), '/', '_');
  // A file left by an earlier process with the same id can hold the name already. Each round draws
  // a new number, so EEXIST leads to another try, while any other error ends the loop.
  for (;;) {
    fs::path path = dir / fmt::format("tolvaske_{}_{}_{}", ::getpid(), ++conversion_counter, type);
    // O_EXCL refuses an existing name, even a symbolic link, which makes the name ours. Mode 0600
    // keeps the rendered document readable by its owner alone.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) {
      ::close(fd);
      // Only the name is handed on; the shell redirection in convert_for_printer opens the file
      // again and fills it.
      return path;
    }
    if (errno != EEXIST)
      return std::unexpected(fmt::format("Failed to create conversion output '{}': {}",
                                         path.string(), std::strerror(errno)));
  }
}

// Rewritten through a temporary file and a rename, so a conversion running
// meanwhile reads the old or the new file, never a part.
std::expected<fs::path, std::string> write_generic_ppd(const fs::path& dir) {
  // The final name is the same for all conversions, while the temporary one differs for each call,
  // so two writers never fill the same temporary file. Both lie in one directory, which a rename
  // needs to replace the file in one step.
  fs::path ppd = dir / "tolvaske_generic.ppd";
  fs::path tmp = dir / fmt::format("tolvaske_generic.ppd.{}.{}.tmp", ::getpid(), ++conversion_counter);
  auto written = platform::replace_file(ppd, tmp, kGenericPpd, 0644);
  if (!written) {
    std::error_code ec;
    // The error_code overload does not throw, so a failed cleanup cannot replace the write error
    // being reported.
    fs::remove(tmp, ec);
    return std::unexpected(fmt::format("Failed to write generic PPD '{}': {}", ppd.string(), written.error()));
  }
  return ppd;
}

// A relative path beginning with "-" would read as an option.
std::string as_operand(std::string_view path) {
  // Shell quoting does not help here, because the program still sees the leading dash: "-x.pdf"
  // becomes "./-x.pdf", the same file.
  return path.starts_with('-') ? "./" + std::string(path) : std::string(path);
}

}  // namespace

// Judges by the name alone and never opens the file. "notes.TXT" gives text/plain, and "report"
// gives application/octet-stream, which no target equals, so such a file goes to cupsfilter
// whenever the printer lists formats.
std::string source_type(std::string_view path) {
  static const std::pair<std::string_view, std::string_view> kSuffixes[] = {
      {".pdf", "application/pdf"},   {".ps", "application/postscript"},
      {".eps", "application/postscript"}, {".png", "image/png"},
      {".jpg", "image/jpeg"},        {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},         {".tif", "image/tiff"},
      {".tiff", "image/tiff"},       {".txt", "text/plain"},
      {".pcl", "application/vnd.hp-PCL"}, {".pjl", "application/vnd.hp-PCL"},
  };
  std::string lower = lower_ascii(path);
  for (const auto& [suffix, type] : kSuffixes)
    if (lower.ends_with(suffix)) return std::string(type);
  return "application/octet-stream";
}

std::string target_type(const std::vector<std::string>& document_formats, std::string_view source) {
  for (const Target& t : kTargets) {
    bool listed = std::any_of(document_formats.begin(), document_formats.end(),
                              [&](const std::string& f) { return lower_ascii(f) == lower_ascii(t.type); });
    // Take a PDF file and a printer listing PCL and image/pwg-raster: the PCL row is listed but is
    // neither the source nor something cupsfilter can make, so the loop moves on and picks
    // image/pwg-raster.
    if (listed && (t.type == source || !t.cupsfilter_type.empty())) return std::string(t.type);
  }
  // Reached also when the printer lists only types outside the table, for example just
  // application/octet-stream.
  return "application/pdf";
}

// The view leads to a constant, so it can be kept for the whole run.
std::string_view generic_ppd() { return kGenericPpd; }

// Returns either the caller's own path with converted false, or a new file with converted true.
// The flag settles ownership: a converted file is the caller's to remove, an unconverted one must
// be left alone.
std::expected<ConvertedDocument, std::string> convert_for_printer(std::string_view path,
                                                                  const models::PrinterInfo& printer) {
  std::string source = source_type(path);
  // With no listed formats there is nothing to choose by, so the file goes out under the type its
  // suffix suggests.
  if (printer.document_formats.empty()) return ConvertedDocument{std::string(path), source, false};
  std::string target = target_type(printer.document_formats, source);
  if (target == source) return ConvertedDocument{std::string(path), source, false};

  auto dir = platform::private_temp_dir();
  if (!dir) return std::unexpected(fmt::format("Failed to write generic PPD '{}': {}", "tolvaske_generic.ppd", dir.error()));
  auto ppd = write_generic_ppd(*dir);
  if (!ppd) return std::unexpected(ppd.error());
  // Made only after the PPD is in place, so a failure there leaves no empty output behind.
  auto output = create_output(*dir, target);
  if (!output) return std::unexpected(output.error());

  using system::shell_quote;
  // Each inserted value is quoted, so a path such as "my file.pdf" stays one word to the shell.
  // cupsfilter writes its result to standard output, hence the redirection into the reserved file.
  std::string script = fmt::format("cupsfilter -P {} -m {} {} > {}", shell_quote(ppd->string()),
                                   shell_quote(cupsfilter_type_for(target)), shell_quote(as_operand(path)),
                                   shell_quote(output->string()));
  auto ran = system::run_shell(script, std::chrono::duration_cast<std::chrono::milliseconds>(kConversionTimeLimit));
  std::error_code ec;
  if (!ran) {
    // The output is removed on failure, but the PPD stays, since another conversion may be reading
    // it.
    fs::remove(*output, ec);
    return std::unexpected(ran.error());
  }
  // The file exists before cupsfilter starts, so its existence proves nothing. Only a size above
  // zero shows that something was rendered.
  auto size = fs::file_size(*output, ec);
  if (ec || size == 0) {
    fs::remove(*output, ec);
    return std::unexpected(
        fmt::format("cupsfilter produced no output when rendering '{}' to {}", path, target));
  }
  return ConvertedDocument{output->string(), target, true};
}

// ---- Print-Job -------------------------------------------------------------------------------

namespace {

struct FileCloser {
  // -1 means there is nothing to close. A copy would close the same descriptor a second time, so
  // the object stays a local of its function.
  int fd = -1;
  ~FileCloser() {
    if (fd >= 0) ::close(fd);
  }
};

// Conversion outputs have names of their own, so each is removed once sent.
struct OutputRemover {
  // Empty means nothing to remove, which is how the user's own file survives when no conversion
  // took place.
  std::string path;
  ~OutputRemover() {
    std::error_code ec;
    if (!path.empty()) fs::remove(path, ec);
  }
};

// Operation attributes are added before job attributes because IPP wants the operation group first
// in a request. Expects copies to be from 1 to INT32_MAX already.
std::expected<Request, std::string> build_print_job(const exchange::Uri& uri, const ConvertedDocument& doc,
                                                    std::string_view title, uint32_t copies,
                                                    bool duplex, bool color, bool landscape) {
  auto request = exchange::new_request(IPP_OP_PRINT_JOB, uri);
  if (!request) return std::unexpected(request.error());
  ipp_t* r = request->get();
  // Each later add runs only while ok holds, so the first failure is the one reported.
  auto ok = exchange::add_string(r, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", "tolvaske");
  if (ok) ok = exchange::add_string(r, IPP_TAG_OPERATION, IPP_TAG_MIMETYPE, "document-format", doc.document_format);
  // An empty title leaves job-name out, and the printer then names the job itself.
  if (ok && !title.empty()) ok = exchange::add_string(r, IPP_TAG_OPERATION, IPP_TAG_NAME, "job-name", title);
  if (!ok) return std::unexpected(ok.error());
  // The cast depends on the range check in print_document: 3000000000 would turn into -1294967296.
  ippAddInteger(r, IPP_TAG_JOB, IPP_TAG_INTEGER, "copies", static_cast<int>(copies));
  // Without duplex no sides attribute is sent, so the printer's own default applies. The same goes
  // for orientation, while the color mode is always stated.
  if (duplex) ippAddString(r, IPP_TAG_JOB, IPP_TAG_KEYWORD, "sides", nullptr, "two-sided-long-edge");
  ippAddString(r, IPP_TAG_JOB, IPP_TAG_KEYWORD, "print-color-mode", nullptr, color ? "color" : "monochrome");
  // In IPP's orientation enum 3 is portrait and 4 is landscape.
  if (landscape) ippAddInteger(r, IPP_TAG_JOB, IPP_TAG_ENUM, "orientation-requested", 4);
  return std::move(*request);
}

}  // namespace

std::expected<models::PrintResult, std::string> print_document(std::string_view uri, std::string_view path,
                                                                std::string_view title, uint32_t copies,
                                                                bool duplex, bool color, bool landscape,
                                                                const Limits& limits) {
  struct stat st{};
  // Checked before any network traffic or conversion, so a mistyped path fails at once.
  if (::stat(std::string(path).c_str(), &st) != 0) return std::unexpected(fmt::format("File not found: {}", path));
  // Zero copies means one. IPP integers are signed 32-bit, so 2147483647 passes and 2147483648 is
  // refused before the printer is contacted.
  copies = std::max<uint32_t>(copies, 1);
  if (copies > static_cast<uint32_t>(INT32_MAX))
    return std::unexpected(fmt::format("Failed to build Print-Job: copies {} is outside the IPP range 1 to {}",
                                       copies, INT32_MAX));
  // Needed for the format list. The reported state does not stop the job here; a printer that will
  // not take it says so in its Print-Job status.
  auto printer = query_printer_status(uri, limits);
  if (!printer) return std::unexpected(fmt::format("Could not reach printer: {}", printer.error()));
  auto doc = convert_for_printer(path, *printer);
  if (!doc) return std::unexpected(doc.error());
  // Set up before the next step that can fail, so each later return removes the converted file. It
  // is declared ahead of the FileCloser and thus destroyed after it: the file is closed first,
  // then removed.
  OutputRemover remover{doc->converted ? doc->path : std::string()};

  // A named pipe given as the file is refused instead of waiting for a
  // writer that never comes.
  auto data = platform::open_regular_file(doc->path);
  if (!data) return std::unexpected(fmt::format("Failed to open print data '{}': {}", doc->path, data.error()));
  // Takes over the descriptor at once, so the returns below cannot leak it.
  FileCloser file{data->fd};

  auto parsed = exchange::parse_uri(uri);
  if (!parsed) return std::unexpected(fmt::format("Invalid printer URI: {}", parsed.error()));
  auto request = build_print_job(*parsed, *doc, title, copies, duplex, color, landscape);
  if (!request) return std::unexpected(fmt::format("Failed to build Print-Job: {}", request.error()));
  // Descriptor and size both come from opening the file to be sent. The stat above described the
  // original, whose size can differ from the converted one.
  auto response = exchange::post_with_document(*parsed, uri, request->get(), file.fd,
                                               data->size, limits);
  if (!response) return std::unexpected(fmt::format("Print submission failed: {}", response.error()));
  // The groups are added to the message because a refusing printer often returns the attributes it
  // did not accept.
  if (!is_success(response->status))
    return std::unexpected(fmt::format("Printer rejected the job ({}): {}", status_name(response->status),
                                       groups_text(*response)));
  models::PrintResult result;
  // A printer that accepts the job without giving a usable id yields 0, and the job still counts
  // as submitted.
  result.job_id = find_int_attr(*response, "job-id").value_or(0);
  result.printer_uri = std::string(uri);
  result.document_format = doc->document_format;
  result.converted = doc->converted;
  result.status = "submitted";
  // Reads for example "Job 42 submitted (2 copies, sent as-is)". It means the printer took the
  // job, not that it has printed; query_job tells how it goes on.
  result.message = fmt::format("Job {} submitted ({} copies, {})", result.job_id, copies,
                               doc->converted ? "rendered via cupsfilter" : "sent as-is");
  return result;
}

// ---- Job state and cancel --------------------------------------------------------------

namespace {

// Shared by query_job and cancel_job, which differ only in the operation code. The caller adds the
// name of the operation to an error.
std::expected<Request, std::string> build_job_request(ipp_op_t operation, const exchange::Uri& uri,
                                                      int32_t job_id) {
  auto request = exchange::new_request(operation, uri);
  if (!request) return std::unexpected(request.error());
  ippAddInteger(request->get(), IPP_TAG_OPERATION, IPP_TAG_INTEGER, "job-id", job_id);
  // The same user name as in build_print_job, because a printer may let only a job's owner cancel
  // it.
  auto ok = exchange::add_string(request->get(), IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name",
                                 "tolvaske");
  if (!ok) return std::unexpected(ok.error());
  return std::move(*request);
}

// A "job-name" sent as one name; anything else reads as no name.
std::string job_name_in(const Attribute* attribute) {
  // IPP allows a name with or without a language tag; both are accepted and only the text is kept.
  const Value* name = single_value(attribute);
  if (name && (name->type == ValueType::name || name->type == ValueType::name_with_language)) return name->text;
  return "";
}

// The one value of that name in the group when it is an integer or enum.
std::optional<int32_t> int_in(const Group& group, std::string_view name) {
  // Looks in one group only. In a job list each job has a group of its own, and find_int_attr
  // would return the first job's value for all of them.
  for (const Attribute& attribute : group.attributes)
    if (attribute.name == name)
      if (const Value* v = single_value(&attribute); is_int(v)) return v->number;
  return std::nullopt;
}

// The counterpart of group_attr for one group, so a job without a name does not pick up the name
// of another.
const Attribute* attr_in(const Group& group, std::string_view name) {
  for (const Attribute& attribute : group.attributes)
    if (attribute.name == name) return &attribute;
  return nullptr;
}

}  // namespace

// A missing job-state is an error, since the state is what callers ask for, while a missing name
// just leaves the name empty.
std::expected<JobInfo, std::string> query_job(std::string_view uri, int32_t job_id, const Limits& limits) {
  auto parsed = exchange::parse_uri(uri);
  if (!parsed) return std::unexpected(fmt::format("Invalid printer URI '{}': {}", uri, parsed.error()));
  auto request = build_job_request(IPP_OP_GET_JOB_ATTRIBUTES, *parsed, job_id);
  if (!request) return std::unexpected(fmt::format("Failed to build Get-Job-Attributes: {}", request.error()));
  auto response = exchange::post(*parsed, uri, request->get(), limits);
  if (!response) return std::unexpected(fmt::format("Job status request failed: {}", response.error()));
  if (!is_success(response->status))
    return std::unexpected(
        fmt::format("Printer rejected job status request ({})", status_name(response->status)));
  auto state = find_int_attr(*response, "job-state");
  if (!state) return std::unexpected("Printer did not report job-state");
  // The id is the one asked for, not one read from the answer.
  JobInfo job{*state, "", job_id};
  job.name = job_name_in(group_attr(*response, "job-name"));
  return job;
}

// Sends the same request as query_job and drops the name, so a caller wanting both should call
// query_job once.
std::expected<int32_t, std::string> query_job_state(std::string_view uri, int32_t job_id, const Limits& limits) {
  auto job = query_job(uri, job_id, limits);
  if (!job) return std::unexpected(job.error());
  return job->state;
}

// Success means the printer accepted the cancel request. A job being printed may take a while to
// stop, so its final state has to be read with query_job_state.
std::expected<void, std::string> cancel_job(std::string_view uri, int32_t job_id, const Limits& limits) {
  auto parsed = exchange::parse_uri(uri);
  if (!parsed) return std::unexpected(fmt::format("Invalid printer URI '{}': {}", uri, parsed.error()));
  auto request = build_job_request(IPP_OP_CANCEL_JOB, *parsed, job_id);
  if (!request) return std::unexpected(fmt::format("Failed to build Cancel-Job: {}", request.error()));
  auto response = exchange::post(*parsed, uri, request->get(), limits);
  if (!response) return std::unexpected(fmt::format("Cancel request failed: {}", response.error()));
  if (!is_success(response->status))
    return std::unexpected(fmt::format("Printer rejected cancel ({})", status_name(response->status)));
  return {};
}

std::expected<std::vector<JobInfo>, std::string> get_jobs(std::string_view uri, const Limits& limits) {
  auto parsed = exchange::parse_uri(uri);
  if (!parsed) return std::unexpected(fmt::format("Invalid printer URI '{}': {}", uri, parsed.error()));
  auto request = exchange::new_request(IPP_OP_GET_JOBS, *parsed);
  if (!request) return std::unexpected(fmt::format("Failed to build Get-Jobs: {}", request.error()));
  ipp_t* r = request->get();
  auto ok = exchange::add_string(r, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", "tolvaske");
  if (!ok) return std::unexpected(fmt::format("Failed to build Get-Jobs: {}", ok.error()));
  // By default a printer lists only jobs that are not yet completed; "all" brings in the finished
  // ones too.
  ippAddString(r, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "which-jobs", nullptr, "all");
  // Together with the user name above this narrows the list to jobs sent as "tolvaske", the name
  // build_print_job uses.
  ippAddBoolean(r, IPP_TAG_OPERATION, "my-jobs", 1);
  // Named explicitly because a plain Get-Jobs answer need not carry the name or state, and a job
  // without a state is dropped below.
  static const char* const kRequested[] = {"job-id", "job-name", "job-state"};
  ippAddStrings(r, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes",
                static_cast<int>(std::size(kRequested)), nullptr, kRequested);
  auto response = exchange::post(*parsed, uri, r, limits);
  if (!response) return std::unexpected(fmt::format("Job list request failed: {}", response.error()));
  if (!is_success(response->status))
    return std::unexpected(fmt::format("Printer rejected job list request ({})", status_name(response->status)));
  std::vector<JobInfo> jobs;
  for (const Group& group : response->groups) {
    // The answer also carries an operation group, which describes the reply and no job.
    if (group.tag != IPP_TAG_JOB) continue;
    const auto id = int_in(group, "job-id");
    const auto state = int_in(group, "job-state");
    // One incomplete job is left out instead of failing the whole list. A printer without jobs
    // gives an empty list, not an error.
    if (!id || !state) continue;
    jobs.push_back(JobInfo{*state, job_name_in(attr_in(group, "job-name")), *id});
  }
  return jobs;
}

// ---- Discovery ----------------------------------------------------------------------------

std::expected<std::vector<models::PrinterInfo>, std::string> discover_printers(uint64_t seconds,
                                                                              const Limits& limits) {
  // The browser is a local, so it lives until collect has returned and is released on each way
  // out.
  auto browser = platform::mdns::create_browser();
  if (!browser) return std::unexpected(fmt::format("mDNS init failed: {}", browser.error()));
  // Browses the plain IPP service type only; a printer announced solely under another type is not
  // found.
  if (auto ok = platform::mdns::start_browse(**browser, "_ipp._tcp"); !ok)
    return std::unexpected(fmt::format("mDNS browse failed: {}", ok.error()));
  platform::mdns::Browser& b = **browser;
  // The lambda holds a reference to the local browser, so collect may call it only until it
  // returns. Passing the event source as a function leaves collect independent of where the events
  // come from.
  return discovery::collect(
      [&b](std::chrono::milliseconds wait) { return platform::mdns::next_event(b, wait); }, seconds,
      limits);
}

}  // namespace tolvaske::ipp
