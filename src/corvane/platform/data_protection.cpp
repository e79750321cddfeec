/*
 * Seals and opens byte strings with AES-256-GCM under a per-user key kept in a file. Sealing and
 * opening both get the key from load_key, which checks the file's permissions, then looks in a
 * cache by path, and reads the file only on a miss; only sealing lets it create a missing key. A
 * sealed value is the marker, the nonce, the ciphertext and the tag, in that order. Problems found
 * here are thrown as DataProtectionError, which protection_key_state turns into a report instead.
 */
#include "corvane/platform/data_protection.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "corvane/platform/random.h"

namespace corvane::platform {
namespace {

// These sizes fix the layout of sealed values: 4 + 12 + 16 = 32 bytes around the ciphertext.
// Changing the marker, the nonce size or the tag size makes values sealed earlier unreadable.
constexpr std::string_view kMagic = "CVP1";
constexpr std::size_t kKeySize = 32;
constexpr std::size_t kNonceSize = 12;
constexpr std::size_t kTagSize = 16;

using Key = std::string;

// Guards the cache and, in load_key, the reading and creating of the file as well. An entry stays
// for the life of the process, so a key file put in place of a cached one is not read until a
// restart.
std::mutex g_key_mutex;
std::map<std::filesystem::path, Key>& key_cache() {
  static std::map<std::filesystem::path, Key> cache;
  return cache;
}

[[noreturn]] void fail(int code, const std::string& what, std::string fix = {}) {
  throw DataProtectionError(code, what, std::move(fix));
}

// The mask drops the file type bits: 0100640 becomes "0640".
std::string mode_text(mode_t mode) { return fmt::format("{:04o}", mode & 07777); }

// As ssh does with private keys: a key that others can read or replace protects
// nothing, so it is refused (checked on every use, not only when first read).
void require_private_key_file(const std::filesystem::path& path) {
  struct stat st {};
  // Something missing or not a regular file passes here; on a cache miss read_key_file deals with
  // it and names the exact trouble.
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return;
  // 077 covers the group and other bits: 0640 leaves 040 and is refused, 0600 leaves 0 and passes.
  if ((st.st_mode & 077) != 0) {
    fail(kProtectAccessDenied,
         "the key file " + path.string() + " can be read or written by other users (mode " + mode_text(st.st_mode) +
             ")",
         "make it private: chmod 600 " + path.string());
  }
  const std::filesystem::path dir = path.parent_path();
  if (::stat(dir.c_str(), &st) == 0 && (st.st_mode & 077) != 0) {
    fail(kProtectAccessDenied,
         "the key file's folder " + dir.string() + " can be entered, read or written by other users (mode " +
             mode_text(st.st_mode) + ")",
         "make it private: chmod 700 " + dir.string());
  }
}

// A link is never followed to a key: its target says where the key was meant to be.
[[noreturn]] void fail_on_link(const std::filesystem::path& path) {
  std::error_code ec;
  const std::filesystem::path target = std::filesystem::read_symlink(path, ec);
  // A relative target counts from the link's own folder, not from the working directory.
  const std::filesystem::path resolved = target.is_absolute() ? target : path.parent_path() / target;
  // A dangling link is reported as "not found", a link to something that exists as "access
  // denied", so callers can tell the two apart by code.
  if (!std::filesystem::exists(resolved, ec)) {
    fail(kProtectFileNotFound,
         "the key file " + path.string() + " is a symbolic link to " + target.string() + ", which does not exist",
         "restore the key file from a backup at " + resolved.string() + ", or remove the link (rm " + path.string() +
             ") and restore the key file in its place");
  }
  fail(kProtectAccessDenied,
       "the key file " + path.string() + " is a symbolic link to " + target.string() +
           "; only a regular file is read as the key",
       "put the file itself in place of the link: mv " + resolved.string() + " " + path.string());
}

std::string another_owner_text(const char* what, const std::filesystem::path& path, uid_t owner) {
  return fmt::format("{} {} belongs to another user (uid {}, this user is uid {})", what, path.string(), owner,
                     ::geteuid());
}

// A key file that exists but does not open: said of the folder when that is what
// stands in the way, so the fix given is the one that mends it.
[[noreturn]] void fail_unopenable(const std::filesystem::path& path, int error) {
  const std::filesystem::path dir = path.parent_path();
  struct stat st {};
  if (error == ENOTDIR) {
    // The first folder on the way that is something else.
    std::filesystem::path blocking = dir;
    // Climbs towards the root and keeps the last match, which is the one nearest the root. If
    // ".config" is a plain file, stat on ".config/corvane" fails and ".config" itself is named.
    // The root is its own parent, which ends the loop.
    for (std::filesystem::path p = dir; !p.empty() && p != p.parent_path(); p = p.parent_path()) {
      if (::stat(p.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) blocking = p;
    }
    fail(kProtectAccessDenied, "the key file's folder " + dir.string() + " cannot be made or entered: " +
                                   blocking.string() + " is not a folder",
         "move it away (mv " + blocking.string() + " " + blocking.string() +
             ".moved); if the key folder was kept there, restore it from a backup");
  }
  if (::access(dir.c_str(), X_OK) != 0 && ::stat(dir.c_str(), &st) == 0) {
    // Ownership is looked at before the mode, because chmod is of no use to a user who does not
    // own the folder.
    if (st.st_uid != ::geteuid()) {
      fail(kProtectAccessDenied, another_owner_text("the key file's folder", dir, st.st_uid),
           fmt::format("restore this user's own key folder, or, if this one is it, give it to this user: chown -R {} {}",
                       ::geteuid(), dir.string()));
    }
    fail(kProtectAccessDenied,
         "the key file's folder " + dir.string() + " cannot be entered by this user (mode " + mode_text(st.st_mode) +
             ")",
         "chmod 700 " + dir.string());
  }
  if (::stat(path.c_str(), &st) == 0 && st.st_uid != ::geteuid()) {
    fail(kProtectAccessDenied, another_owner_text("the key file", path, st.st_uid),
         fmt::format("restore this user's own key file, or, if this one is it, give it to this user: chown {} {}",
                     ::geteuid(), path.string()));
  }
  fail(kProtectAccessDenied, "the key file " + path.string() + " cannot be read: " + std::strerror(error),
       "let its owner read it: chmod 600 " + path.string());
}

bool read_key_file(const std::filesystem::path& path, Key& key) {
  // O_NOFOLLOW makes open fail with ELOOP when the key's own name is a link, which leads to
  // fail_on_link. ENOENT is the one failure answered with false, so that load_key may create the
  // key; the others throw.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    if (errno == ENOENT) return false;
    if (errno == ELOOP) fail_on_link(path);
    fail_unopenable(path, errno);
  }
  struct stat st {};
  // Looks at the open descriptor rather than the path, so the type, owner and size belong to the
  // very file that is read. A folder opens read-only without error and is caught here.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    fail(kProtectAccessDenied, "the key file " + path.string() + " is a folder or other non-file, not a key",
         "move it away (mv " + path.string() + " " + path.string() + ".moved) and restore the key file from a backup");
  }
  if (st.st_uid != ::geteuid()) {
    ::close(fd);
    fail(kProtectAccessDenied, another_owner_text("the key file", path, st.st_uid),
         fmt::format("restore this user's own key file, or, if this one is it, give it to this user: chown {} {}",
                     ::geteuid(), path.string()));
  }

  // One byte more than a key, so a file that is too long shows: 40 bytes on disk give 33 here and
  // are refused, rather than passing as a key with its tail ignored.
  char buffer[kKeySize + 1];
  ssize_t got = ::read(fd, buffer, sizeof buffer);
  ::close(fd);
  if (got != static_cast<ssize_t>(kKeySize)) {
    fail(kProtectInvalidData,
         fmt::format("the key file {} is damaged: it holds {} bytes where a key has {}", path.string(),
                     st.st_size, kKeySize),
         "restore it from a backup");
  }
  key.assign(buffer, kKeySize);
  return true;
}

// write may take only part of the data: after 20 of 32 bytes the loop goes on with the 12 left. An
// interrupted call is simply repeated.
void write_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      fail(kProtectAccessDenied, "cannot write the protection key");
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
}

// Creates the key atomically: written in full to a private temporary file, then
// linked to its name, so a concurrent creator either wins or reads a whole key.
void create_key_file(const std::filesystem::path& path) {
  std::filesystem::path dir = path.parent_path();
  std::error_code ec;
  // An error here is not looked at: if the parent is still missing, the mkdir below fails and
  // reports it.
  std::filesystem::create_directories(dir.parent_path(), ec);
  // An existing folder is fine, as another process may have made it a moment ago.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    fail(kProtectAccessDenied, "cannot create the key file's folder " + dir.string() + ": " + std::strerror(errno),
         "let this user create it, or create it: mkdir -m 700 -p " + dir.string());
  }
  ::chmod(dir.c_str(), 0700);
  // The temporary file lies in the key's own folder because a hard link cannot cross file systems.
  // The random part keeps concurrent creators apart, and O_EXCL refuses a name already taken.
  std::filesystem::path temp = dir / ("protection.key." + random_hex(8) + ".tmp");
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) fail(kProtectAccessDenied, "cannot create the protection key");
  std::string key(kKeySize, '\0');
  secure_random_bytes(key.data(), key.size());
  try {
    write_all(fd, key.data(), key.size());
    // Flushed before the key gets its final name, so that name is not given to contents still
    // waiting to be written.
    if (::fsync(fd) != 0) fail(kProtectAccessDenied, "cannot write the protection key");
  } catch (...) {
    ::close(fd);
    ::unlink(temp.c_str());
    throw;
  }
  ::close(fd);
  // link fails when the name exists, where rename would replace the file. Replacing a key would
  // leave everything sealed under it impossible to open.
  int linked = ::link(temp.c_str(), path.c_str());
  // Saved at once, since the unlink that follows may change errno.
  int link_errno = errno;
  ::unlink(temp.c_str());
  // EEXIST means another creator won. That counts as success, and load_key then reads the winner's
  // key.
  if (linked != 0 && link_errno != EEXIST) fail(kProtectAccessDenied, "cannot create the protection key");
}

Key load_key(bool create) {
  std::filesystem::path path = user_protection_key_path();
  std::lock_guard lock(g_key_mutex);
  // Comes before the cache look-up, so a key file whose permissions were loosened is refused even
  // when its key is already in memory.
  require_private_key_file(path);
  auto found = key_cache().find(path);
  if (found != key_cache().end()) return found->second;
  Key key;
  if (!read_key_file(path, key)) {
    if (!create) fail(kProtectFileNotFound, "the key file " + path.string() + " does not exist");
    create_key_file(path);
    // Reads the file back instead of taking the key just generated, because the file may hold the
    // key of a concurrent creator.
    if (!read_key_file(path, key)) fail(kProtectAccessDenied, "cannot read the protection key");
  }
  key_cache()[path] = key;
  return key;
}

// Frees the context on every way out, including the throws in the middle of sealing or opening.
// Allocation can fail, so users test `ctx` for null first.
struct CipherCtx {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  ~CipherCtx() { EVP_CIPHER_CTX_free(ctx); }
};

}  // namespace

std::filesystem::path user_protection_key_path() {
  std::filesystem::path base;
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  // A relative XDG_CONFIG_HOME is ignored like an empty one, so the key's place does not depend on
  // the working directory.
  if (xdg && *xdg && std::filesystem::path(xdg).is_absolute()) {
    base = xdg;
  } else {
    const char* home = std::getenv("HOME");
    if (!home || !*home) fail(kProtectAccessDenied, "no home folder for the protection key");
    base = std::filesystem::path(home) / ".config";
  }
  return base / "corvane" / "protection.key";
}

ProtectionKeyState protection_key_state() {
  ProtectionKeyState state;
  try {
    state.path = user_protection_key_path();
    // Wanted for its checks, not its result; with false it never creates a key. `usable` is set
    // only if nothing was thrown.
    load_key(false);
    state.usable = true;
  } catch (const DataProtectionError& e) {
    state.code = e.code();
    state.problem = e.what();
    state.fix = e.fix();
    struct stat st {};
    // lstat looks at the link itself, so a dangling link gives `absent` false although its code is
    // kProtectFileNotFound. The path is still empty when no home folder was found.
    state.absent = !state.path.empty() && ::lstat(state.path.c_str(), &st) != 0 && errno == ENOENT;
  }
  return state;
}

std::string protect_data(std::string_view plain, std::string_view entropy) {
  Key key = load_key(true);
  std::string out(kMagic);
  std::string nonce(kNonceSize, '\0');
  // GCM must not see the same nonce twice under one key, so each call draws a new one and stores
  // it in the clear beside the ciphertext.
  secure_random_bytes(nonce.data(), nonce.size());
  out += nonce;
  CipherCtx c;
  int len = 0;
  std::vector<unsigned char> cipher(plain.size() + 16);
  auto* k = reinterpret_cast<const unsigned char*>(key.data());
  auto* n = reinterpret_cast<const unsigned char*>(nonce.data());
  // The order matters: cipher, nonce length, then key and nonce, then the entropy, then the text.
  // An update with a null output buffer feeds associated data, which is authenticated but not
  // stored, so the caller must give the same entropy again to open the value.
  if (!c.ctx || EVP_EncryptInit_ex(c.ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_IVLEN, kNonceSize, nullptr) != 1 ||
      EVP_EncryptInit_ex(c.ctx, nullptr, nullptr, k, n) != 1 ||
      EVP_EncryptUpdate(c.ctx, nullptr, &len, reinterpret_cast<const unsigned char*>(entropy.data()),
                        static_cast<int>(entropy.size())) != 1 ||
      EVP_EncryptUpdate(c.ctx, cipher.data(), &len, reinterpret_cast<const unsigned char*>(plain.data()),
                        static_cast<int>(plain.size())) != 1) {
    fail(kProtectCryptoFailure, "encryption failed");
  }
  int total = len;
  // Must come before the tag is fetched, as finishing is what completes it.
  if (EVP_EncryptFinal_ex(c.ctx, cipher.data() + total, &len) != 1) fail(kProtectCryptoFailure, "encryption failed");
  total += len;
  unsigned char tag[kTagSize];
  if (EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_GET_TAG, kTagSize, tag) != 1) {
    fail(kProtectCryptoFailure, "encryption failed");
  }
  // Ten bytes of text give 4 + 12 + 10 + 16 = 42 bytes in all.
  out.append(reinterpret_cast<const char*>(cipher.data()), static_cast<std::size_t>(total));
  out.append(reinterpret_cast<const char*>(tag), kTagSize);
  return out;
}

std::string unprotect_data(std::string_view sealed, std::string_view entropy) {
  // The length test keeps the subtraction for `body` from wrapping below zero. Exactly 32 bytes is
  // valid and opens to an empty text. It runs before the key is loaded, so such damage is reported
  // even without a key file.
  if (sealed.size() < kMagic.size() + kNonceSize + kTagSize || sealed.substr(0, kMagic.size()) != kMagic) {
    fail(kProtectInvalidData, "protected data is damaged");
  }
  Key key = load_key(false);
  std::string_view nonce = sealed.substr(kMagic.size(), kNonceSize);
  std::string_view body = sealed.substr(kMagic.size() + kNonceSize, sealed.size() - kMagic.size() - kNonceSize - kTagSize);
  // A copy, because the OpenSSL control call takes a pointer that is not const.
  std::string tag(sealed.substr(sealed.size() - kTagSize));
  CipherCtx c;
  int len = 0;
  std::vector<unsigned char> plain(body.size() + 16);
  auto* k = reinterpret_cast<const unsigned char*>(key.data());
  auto* n = reinterpret_cast<const unsigned char*>(nonce.data());
  if (!c.ctx || EVP_DecryptInit_ex(c.ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_IVLEN, kNonceSize, nullptr) != 1 ||
      EVP_DecryptInit_ex(c.ctx, nullptr, nullptr, k, n) != 1 ||
      EVP_DecryptUpdate(c.ctx, nullptr, &len, reinterpret_cast<const unsigned char*>(entropy.data()),
                        static_cast<int>(entropy.size())) != 1 ||
      EVP_DecryptUpdate(c.ctx, plain.data(), &len, reinterpret_cast<const unsigned char*>(body.data()),
                        static_cast<int>(body.size())) != 1 ||
      EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_TAG, kTagSize, tag.data()) != 1) {
    fail(kProtectInvalidData, "protected data is damaged");
  }
  int total = len;
  // The tag is compared here. Until this succeeds the bytes in `plain` are unverified, so nothing
  // is returned before it. Another key, other entropy and changed bytes all fail alike and cannot
  // be told apart.
  if (EVP_DecryptFinal_ex(c.ctx, plain.data() + total, &len) != 1) {
    fail(kProtectInvalidData, "the value does not open with the key file " + user_protection_key_path().string() +
                                  ": it was sealed with another key, or it is damaged");
  }
  total += len;
  return std::string(reinterpret_cast<const char*>(plain.data()), static_cast<std::size_t>(total));
}

}  // namespace corvane::platform
