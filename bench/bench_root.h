// Where a benchmark keeps its files: a directory of its own inside the
// private temporary directory (/tmp is shared by every user), removed at exit.
#pragma once

#include <unistd.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <system_error>

#include <fmt/format.h>

#include "platform/dirs.h"

namespace tolvaske::bench {

// "<private temp>/<name>-<pid>"; the first call names it for the process.
inline const std::filesystem::path& bench_root(const std::string& name) {
  struct Root {
    std::filesystem::path path;
    explicit Root(const std::string& name) {
      auto base = platform::private_temp_dir();
      if (!base) throw std::runtime_error(base.error());
      path = *base / fmt::format("{}-{}", name, getpid());
    }
    ~Root() {
      std::error_code ec;
      std::filesystem::remove_all(path, ec);
    }
  };
  static Root root(name);
  return root.path;
}

}  // namespace tolvaske::bench
