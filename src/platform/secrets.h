// Per-user protection of secrets at rest: a random key in the user's config
// directory (mode 0600) and libsodium secretbox, written as Base64.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "platform/app_context.h"

namespace tolvaske::platform {

// Base64 (standard, padded) of nonce followed by ciphertext.
std::expected<std::string, std::string> protect(const AppContext& app, std::string_view plain);
// The plain text, or an error when `stored` is not something protect() made
// with this user's key.
std::expected<std::string, std::string> unprotect(const AppContext& app, std::string_view stored);

}  // namespace tolvaske::platform
