#pragma once
// The in-browser speech library the browser transcriber's page runs: a pinned
// build installed at set-up, served by the bridge's loopback server and loaded by
// the page only under the Subresource Integrity digests held here.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::shorts {

struct PinnedLibraryFile {
  const char* name;          // file name in the library folder, and under /lib/ on the server
  const char* integrity;     // "sha384-" and the base64 digest of the exact bytes
  const char* content_type;
};

// The library module, the WebAssembly runtime's loader module and its binary.
const std::vector<PinnedLibraryFile>& pinned_library_files();
const PinnedLibraryFile* pinned_library_file(std::string_view name);
inline constexpr const char* LIBRARY_MODULE_FILE = "transformers.min.js";
inline constexpr const char* LIBRARY_LOADER_FILE = "ort-wasm-simd-threaded.jsep.mjs";
inline constexpr const char* LIBRARY_WASM_FILE = "ort-wasm-simd-threaded.jsep.wasm";

// Where set-up installed the library's browser files.
std::filesystem::path speech_library_folder();

// "sha384-" and the base64 SHA-384 digest of the file; nothing when unreadable.
std::optional<std::string> file_integrity(const std::filesystem::path& path);

// Whether every pinned file is in the folder with its digest (each file's answer
// is remembered while its size and modification time stay).
bool speech_library_ready(const std::filesystem::path& folder = speech_library_folder());

namespace testing {
// Replaces the installed library folder (nothing: the installed one).
void set_speech_library_folder(std::optional<std::filesystem::path> folder);
}  // namespace testing

}  // namespace corvane::shorts
