#include "corvane/reports/report_writer.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include "corvane/platform/error.h"
#include "corvane/platform/random.h"

namespace corvane::reports {

namespace fs = std::filesystem;

fs::path report_path(std::string_view file_name) {
  // The name is one plain file name: a report never lands outside its folder.
  const fs::path name{std::string(file_name)};
  if (file_name.empty() || file_name.find('/') != std::string_view::npos || name != name.filename() ||
      file_name == "." || file_name == "..") {
    throw ValueError("Report file name must be a plain file name: " + std::string(file_name));
  }
  const char* folder = std::getenv("CORVANE_REPORTS_DIR");
  const fs::path base = folder != nullptr && *folder != '\0' ? fs::path(folder) : fs::path("reports");
  return base / name;
}

namespace {

[[noreturn]] void fail(const std::string& what, const fs::path& path, int error) {
  throw std::system_error(error, std::generic_category(), what + " " + path.string());
}

void write_all(int fd, std::string_view text, const fs::path& path) {
  while (!text.empty()) {
    const ssize_t written = ::write(fd, text.data(), text.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      fail("Could not write", path, errno);
    }
    text.remove_prefix(static_cast<std::size_t>(written));
  }
}

}  // namespace

fs::path write_report(std::string_view text, const fs::path& path) {
  const fs::path folder = path.has_parent_path() ? path.parent_path() : fs::path(".");
  fs::create_directories(folder);
  std::string temp_name = ".";
  temp_name += path.filename().string();
  temp_name += '.';
  temp_name += platform::random_hex(8);
  temp_name += ".tmp";
  const fs::path temp = folder / temp_name;
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) fail("Could not create", temp, errno);
  bool open = true;
  try {
    write_all(fd, text, temp);
    if (::fsync(fd) != 0) fail("Could not flush", temp, errno);
    open = false;
    if (::close(fd) != 0) fail("Could not close", temp, errno);
  } catch (...) {
    if (open) ::close(fd);
    std::error_code ignored;
    fs::remove(temp, ignored);
    throw;
  }
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    const int error = errno;
    std::error_code ignored;
    fs::remove(temp, ignored);
    fail("Could not replace", path, error);
  }
  return path;
}

}  // namespace corvane::reports
