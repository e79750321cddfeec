/*
 * Decides whether the installed speech library consists of exactly the pinned bytes, by hashing
 * each file with SHA-384 and comparing the result with a fixed table. The readiness check walks
 * that table, stops at the first file that is missing or differs, and remembers each verdict by
 * path, size and modification time so that large files are not hashed on every call. The folder
 * override and the remembered verdicts are process-wide, each guarded by its own mutex.
 */
#include "corvane/shorts/speech_library.h"

#include <openssl/evp.h>

#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <system_error>
#include <tuple>

#ifndef CORVANE_SPEECH_LIBRARY_DIR
// A relative default, resolved against the working directory unless the build defines an absolute
// path.
#define CORVANE_SPEECH_LIBRARY_DIR "build/speech/node_modules/@huggingface/transformers/dist"
#endif

namespace corvane::shorts {

namespace fs = std::filesystem;

namespace {

std::mutex folder_mutex;
std::optional<fs::path> folder_override;

struct CheckedFile {
  std::uintmax_t size = 0;
  fs::file_time_type modified;
  bool matches = false;
};

std::mutex checked_mutex;
// Callers must hold checked_mutex while they use the returned map. Full paths are the keys, so
// switching folders needs no clearing.
std::map<fs::path, CheckedFile>& checked_files() {
  static std::map<fs::path, CheckedFile> files;
  return files;
}

}  // namespace

namespace testing {
void set_speech_library_folder(std::optional<fs::path> folder) {
  std::lock_guard lock(folder_mutex);
  folder_override = std::move(folder);
}
}  // namespace testing

const std::vector<PinnedLibraryFile>& pinned_library_files() {
  // The browser build of the library at version 3.8.1, with the WebAssembly
  // runtime it bundles (scripts/speech/package-lock.json pins the package).
  static const std::vector<PinnedLibraryFile> files = {
      {LIBRARY_MODULE_FILE, "sha384-sOua6i337lNLWtuIG44PBf5JXIvhoicFClCcI4XHDe/eHW3dwhQ3Y6t6wQjfRrkT",
       "text/javascript; charset=utf-8"},
      {LIBRARY_LOADER_FILE, "sha384-7GJqH5vc83Yt7VHwrMXTM8bNCrt/e/8eCtok8zlB2u5dwqmhzSakzCkQWrfYGRN4",
       "text/javascript; charset=utf-8"},
      {LIBRARY_WASM_FILE, "sha384-u/bDsx39c+wt0LbHmOCydxt4fyiig3118hQgOTfOvrfkgScM4hRo2IwTtlxyoI02",
       "application/wasm"},
  };
  return files;
}

// The name must match whole, and an unknown one gives null. The pointer stays valid because the
// table is a static that never changes.
const PinnedLibraryFile* pinned_library_file(std::string_view name) {
  for (const auto& file : pinned_library_files()) {
    if (name == file.name) return &file;
  }
  return nullptr;
}

fs::path speech_library_folder() {
  std::lock_guard lock(folder_mutex);
  return folder_override.value_or(fs::path(CORVANE_SPEECH_LIBRARY_DIR));
}

std::optional<std::string> file_integrity(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!context || EVP_DigestInit_ex(context.get(), EVP_sha384(), nullptr) != 1) return std::nullopt;
  std::vector<char> buffer(1 << 16);
  // The last read usually falls short and sets the end-of-file state, yet its bytes still count,
  // so gcount is used before the loop tests the stream. A file of 100000 bytes is hashed as 65536
  // and then 34464.
  while (in) {
    in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
    const auto n = in.gcount();
    if (n > 0 && EVP_DigestUpdate(context.get(), buffer.data(), static_cast<std::size_t>(n)) != 1) return std::nullopt;
  }
  if (in.bad()) return std::nullopt;
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(context.get(), digest, &length) != 1) return std::nullopt;
  // 48 digest bytes give 4 * (50 / 3) = 64 characters. EVP_EncodeBlock also writes a terminating
  // zero, which lands on the string's own terminator.
  std::string encoded(4 * ((length + 2) / 3), '\0');
  const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(encoded.data()), digest, static_cast<int>(length));
  encoded.resize(static_cast<std::size_t>(written));
  return "sha384-" + encoded;
}

bool speech_library_ready(const fs::path& folder) {
  for (const auto& pinned : pinned_library_files()) {
    const fs::path path = folder / pinned.name;
    std::error_code ec;
    if (!fs::is_regular_file(path, ec)) return false;
    const auto size = fs::file_size(path, ec);
    const auto modified = fs::last_write_time(path, ec);
    if (ec) return false;
    {
      std::lock_guard lock(checked_mutex);
      const auto found = checked_files().find(path);
      if (found != checked_files().end() && found->second.size == size && found->second.modified == modified) {
        if (!found->second.matches) return false;
        continue;
      }
    }
    // Hashing runs without the lock so other callers are not held up. Size and time were read
    // beforehand, so a file altered meanwhile no longer fits its entry and is hashed again next
    // time.
    const auto digest = file_integrity(path);
    const bool matches = digest && *digest == pinned.integrity;
    {
      std::lock_guard lock(checked_mutex);
      checked_files()[path] = CheckedFile{size, modified, matches};
    }
    if (!matches) return false;
  }
  return true;
}

}  // namespace corvane::shorts
