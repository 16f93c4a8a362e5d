// Test documents for the benchmarks.
#pragma once

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

namespace tolvaske::bench {

// A one-page PDF carrying an unreferenced binary stream of `payload_bytes`
// (rounded up to whole MiB), so the file is as large as asked and still a
// one-page document.
inline void write_padded_pdf(const std::filesystem::path& path, uint64_t payload_bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  std::vector<uint64_t> offsets;
  // Stores the offset before writing, so the object's number is the new length of `offsets`: the
  // first call writes object 1. The references below (2 0 R, 3 0 R, 4 0 R, 5 0 R) hold only while
  // the calls keep their order.
  auto object = [&](const std::string& body) {
    offsets.push_back(static_cast<uint64_t>(out.tellp()));
    out << offsets.size() << " 0 obj\n" << body << "\nendobj\n";
  };
  out << "%PDF-1.4\n%\xE2\xE3\xCF\xD3\n";
  object("<< /Type /Catalog /Pages 2 0 R >>");
  object("<< /Type /Pages /Kids [3 0 R] /Count 1 >>");
  object(
      "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents 4 0 R "
      "/Resources << /Font << /F1 5 0 R >> >> >>");
  std::string text = "BT /F1 24 Tf 72 700 Td (big page) Tj ET";
  object(fmt::format("<< /Length {} >>\nstream\n{}\nendstream", text.size(), text));
  object("<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>");
  std::vector<uint64_t> chunk(1 << 17);  // 1 MiB
  const uint64_t chunk_bytes = chunk.size() * 8;
  // Rounds up to whole chunks of 1048576 bytes: 65536 becomes 1048576, while 0 stays 0 and leaves
  // the stream empty.
  const uint64_t stream_bytes = (payload_bytes + chunk_bytes - 1) / chunk_bytes * chunk_bytes;
  // Object 6 is written without `object` so that the payload passes through one reused chunk
  // instead of a string as large as the file.
  offsets.push_back(static_cast<uint64_t>(out.tellp()));
  out << offsets.size() << " 0 obj\n<< /Length " << stream_bytes << " >>\nstream\n";
  // The fixed seed gives the same bytes on every run.
  std::mt19937_64 rng(42);
  for (uint64_t written = 0; written < stream_bytes; written += chunk_bytes) {
    for (auto& word : chunk) word = rng();
    out.write(reinterpret_cast<const char*>(chunk.data()), static_cast<std::streamsize>(chunk_bytes));
  }
  out << "\nendstream\nendobj\n";
  uint64_t xref = static_cast<uint64_t>(out.tellp());
  out << "xref\n0 " << offsets.size() + 1 << "\n0000000000 65535 f \n";
  // Each entry must take exactly 20 bytes, hence the space before the newline.
  for (uint64_t off : offsets) out << fmt::format("{:010} 00000 n \n", off);
  out << "trailer\n<< /Size " << offsets.size() + 1 << " /Root 1 0 R >>\nstartxref\n" << xref << "\n%%EOF\n";
}

}  // namespace tolvaske::bench
