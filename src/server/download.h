// Downloading an order's file from the central service into the spool
// directory.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

#include "models.h"
#include "platform/app_context.h"
#include "server/settings.h"

namespace tolvaske::server {

// "{file_index}_{name}" with every character but ASCII letters, digits, "-",
// "." and "_" replaced by one "_": always one path component, never "." or "..".
std::string safe_file_name(const models::OrderFile& file);

// Fetches a download token for the file, then streams the file into
// `spool_dir` under its safe name. Returns the saved path.
std::expected<std::filesystem::path, std::string> download_order_file(const platform::AppContext& app,
                                                                      const models::OrderRecord& order,
                                                                      const models::OrderFile& file,
                                                                      const std::filesystem::path& spool_dir,
                                                                      const Options& options = {});

}  // namespace tolvaske::server
