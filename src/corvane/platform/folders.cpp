#include "corvane/platform/folders.h"

#include <cstdlib>
#include <system_error>

namespace corvane::platform {

std::optional<std::filesystem::path> downloads_folder() {
  std::filesystem::path downloads;
  if (const char* xdg = std::getenv("XDG_DOWNLOAD_DIR"); xdg != nullptr && *xdg != '\0') {
    downloads = xdg;
  } else if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') {
    downloads = std::filesystem::path(home) / "Downloads";
  } else {
    return std::nullopt;
  }
  std::error_code code;
  if (!std::filesystem::is_directory(downloads, code)) return std::nullopt;
  return downloads;
}

}  // namespace corvane::platform
