// What the printer lab (tests/printer_lab) tells its tests: the variables it
// exports and what each print command saw of a job.
#pragma once

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace tolvaske::testing_support {

// TOLVASKE_LAB_<name>, or "" outside the lab.
inline std::string lab(const char* name) {
  const char* value = std::getenv(fmt::format("TOLVASKE_LAB_{}", name).c_str());
  return value ? value : "";
}

#define REQUIRE_LAB()                                                                          \
  if (::tolvaske::testing_support::lab("PDF_URI").empty())                                     \
  GTEST_SKIP() << "needs the printer lab: run tests/printer_lab/run-in-lab.sh as root (ctest " \
                  "does this in the test printer_lab)"

// What a printer's command saw for a job: its IPP_* environment and the
// document's size and first bytes.
struct Seen {
  std::map<std::string, std::string> env;
  std::string size;
  std::string magic;
};

// Waits up to 5 s for the job's record; `printer` is the lab's name for it
// ("pdf", "keep", "hold", ...).
inline Seen seen_by(const std::string& printer, int32_t job) {
  using namespace std::chrono_literals;
  namespace fs = std::filesystem;
  fs::path base = fs::path(lab("JOBS")) / printer / fmt::format("job-{}", job);
  for (int i = 0; i < 100 && !fs::exists(base.string() + ".doc"); ++i) std::this_thread::sleep_for(50ms);
  Seen seen;
  std::ifstream env(base.string() + ".env");
  for (std::string line; std::getline(env, line);) {
    auto eq = line.find('=');
    if (eq != std::string::npos) seen.env[line.substr(0, eq)] = line.substr(eq + 1);
  }
  std::ifstream doc(base.string() + ".doc");
  std::getline(doc, seen.size);
  std::getline(doc, seen.magic);
  return seen;
}

inline std::string value(const Seen& seen, const std::string& key) {
  auto it = seen.env.find(key);
  return it == seen.env.end() ? "<absent>" : it->second;
}

}  // namespace tolvaske::testing_support
