// Helpers of the tests that run host tools: stand-in programs, a script
// run, and the environment and script PATH set for one test.
#pragma once

#include <cstdlib>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "system.h"
#include "test_support.h"

namespace tolvaske::system::script_support {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing_support::write_text;

// An executable shell script at `path`.
inline void write_program(const fs::path& path, const std::string& body) {
  write_text(path, "#!/bin/sh\n" + body);
  fs::permissions(path, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
}

// Runs one shell script through run_cmd.
inline std::expected<std::string, std::string> sh(const std::string& script, TimeLimit limit = 20s) {
  return run_cmd("sh", {"-c", script}, limit);
}

// Sets one environment variable for the length of a test.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    ::setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// Scripts see exactly `path` while this lives.
struct ScopedScriptPath {
  explicit ScopedScriptPath(const std::string& path) { set_script_path_override(path); }
  ~ScopedScriptPath() { set_script_path_override(std::nullopt); }
};

}  // namespace tolvaske::system::script_support
