#pragma once
// The user's folders on this desktop.
#include <filesystem>
#include <optional>

namespace corvane::platform {

// The Downloads folder ($XDG_DOWNLOAD_DIR, else ~/Downloads) when it exists as a folder.
std::optional<std::filesystem::path> downloads_folder();

}  // namespace corvane::platform
