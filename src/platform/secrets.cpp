/*
 * Encrypts and decrypts short texts with one key per user, kept in a file in the config directory.
 * protect makes the key on first use, while unprotect only reads it; both go through user_key,
 * which rereads the file on each call and holds a mutex so that threads cannot create the key at
 * once. Between processes the hard link in create_key decides whose key stays. The stored form is
 * Base64 of nonce, authentication tag and encrypted text, in that order.
 */
#include "platform/secrets.h"

#include <unistd.h>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <optional>
#include <vector>

#include <fmt/format.h>
#include <sodium.h>

#include "platform/dirs.h"
#include "platform/files.h"

namespace tolvaske::platform {

namespace fs = std::filesystem;

namespace {

using Key = std::vector<unsigned char>;
constexpr size_t kKeyBytes = crypto_secretbox_KEYBYTES;

// The static runs the initialisation once, also with several threads. sodium_init gives 1 when the
// library was already set up, so only negative results are failures.
bool sodium_ready() {
  static const bool ready = sodium_init() >= 0;
  return ready;
}

std::expected<fs::path, std::string> key_path(const AppContext& app) {
  auto dir = app.app_config_dir();
  if (!dir) return std::unexpected(dir.error());
  return *dir / "secret.key";
}

std::expected<Key, std::string> read_key(const fs::path& path) {
  auto bytes = read_file(path);
  if (!bytes) return std::unexpected(bytes.error());
  // A key of another length must not reach secretbox, which reads exactly kKeyBytes from the
  // pointer.
  if (bytes->size() != kKeyBytes) return std::unexpected(fmt::format("{}: damaged key file", path.string()));
  return Key(bytes->begin(), bytes->end());
}

// Creates the key once: written to a private temporary name and linked into
// place, so two processes racing end up using the same key.
std::expected<Key, std::string> create_key(const fs::path& path) {
  auto made = create_dirs(path.parent_path(), 0700);
  if (!made) return std::unexpected(made.error());
  Key key(kKeyBytes);
  randombytes_buf(key.data(), key.size());
  fs::path tmp = path;
  // The process id keeps two processes off each other's temporary file; the mutex in user_key does
  // the same for threads.
  tmp += fmt::format(".{}.tmp", getpid());
  // Target and temporary name are the same, so this only writes and syncs the file; the link below
  // puts it in place.
  auto written = replace_file(tmp, tmp, std::string_view(reinterpret_cast<char*>(key.data()), key.size()), 0600);
  // Unlike a rename, link fails when the target exists, so the first key in place stays.
  const int linked = written ? ::link(tmp.c_str(), path.c_str()) : -1;
  // Saved at once, because unlink may change errno.
  const int err = errno;
  ::unlink(tmp.c_str());  // also a half-written key: nothing may remain beside the key file
  if (!written) return std::unexpected(written.error());
  if (linked != 0 && err != EEXIST) return std::unexpected(fmt::format("{}: {}", path.string(), std::strerror(err)));
  // Read back rather than returning `key`: after EEXIST the file holds the other process's key,
  // and the local one was never stored.
  return read_key(path);
}

std::expected<Key, std::string> user_key(const AppContext& app, bool create) {
  static std::mutex mutex;
  std::lock_guard lock(mutex);
  auto path = key_path(app);
  if (!path) return std::unexpected(path.error());
  auto key = read_key(*path);
  if (key || !create) return key;
  // A damaged key file is never replaced: that would orphan every secret it
  // protects. One that is there now was made meanwhile by another process.
  std::error_code ec;
  if (fs::exists(*path, ec)) return read_key(*path);
  return create_key(*path);
}

std::string to_base64(const unsigned char* data, size_t size) {
  // The length includes a closing zero byte, which the resize below cuts off. For 45 bytes it is
  // 61, leaving 60 characters.
  std::string out(sodium_base64_encoded_len(size, sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), data, size, sodium_base64_VARIANT_ORIGINAL);
  out.resize(std::strlen(out.c_str()));
  return out;
}

std::optional<std::vector<unsigned char>> from_base64(std::string_view text) {
  // Decoded data is never longer than its Base64 text, so this is room enough.
  std::vector<unsigned char> out(text.size());
  size_t size = 0;
  const char* end = nullptr;
  // Decoding may stop early and still succeed when `end` is asked for, so `end` must be compared
  // with the end of the text. No characters are ignored, so a trailing newline is refused.
  if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &size, &end,
                        sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size())
    return std::nullopt;
  out.resize(size);
  return out;
}

}  // namespace

std::expected<std::string, std::string> protect(const AppContext& app, std::string_view plain) {
  if (!sodium_ready()) return std::unexpected("Could not initialise libsodium");
  auto key = user_key(app, true);
  if (!key) return std::unexpected(key.error());
  // The nonce takes 24 bytes and the tag 16, so a text of 5 bytes gives a box of 45.
  std::vector<unsigned char> box(crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES + plain.size());
  unsigned char* nonce = box.data();
  // A nonce must not repeat under one key; drawing it anew also makes equal texts give different
  // results.
  randombytes_buf(nonce, crypto_secretbox_NONCEBYTES);
  crypto_secretbox_easy(box.data() + crypto_secretbox_NONCEBYTES, reinterpret_cast<const unsigned char*>(plain.data()),
                        plain.size(), nonce, key->data());
  return to_base64(box.data(), box.size());
}

std::expected<std::string, std::string> unprotect(const AppContext& app, std::string_view stored) {
  if (!sodium_ready()) return std::unexpected("Could not initialise libsodium");
  auto box = from_base64(stored);
  // This check also keeps the subtraction for `plain` below from wrapping around. A box of exactly
  // 40 bytes is an empty text.
  if (!box || box->size() < crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES)
    return std::unexpected("Not a protected value");
  // No key is created here: a new one could not open a value made earlier.
  auto key = user_key(app, false);
  if (!key) return std::unexpected(key.error());
  std::string plain(box->size() - crypto_secretbox_NONCEBYTES - crypto_secretbox_MACBYTES, '\0');
  // The tag is verified before anything is returned, so a changed byte and a wrong key give the
  // same error.
  if (crypto_secretbox_open_easy(reinterpret_cast<unsigned char*>(plain.data()),
                                 box->data() + crypto_secretbox_NONCEBYTES, box->size() - crypto_secretbox_NONCEBYTES,
                                 box->data(), key->data()) != 0)
    return std::unexpected("Not protected with this user's key");
  return plain;
}

}  // namespace tolvaske::platform
