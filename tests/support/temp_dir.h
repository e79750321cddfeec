#pragma once
// A temporary folder that is removed with everything in it when the test ends.
#include <filesystem>
#include <string>

namespace corvane::test {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// Writes text to a file, creating its folder.
void write_file(const std::filesystem::path& path, const std::string& text);
// Reads a whole file; throws when it cannot be read.
std::string read_file(const std::filesystem::path& path);

}  // namespace corvane::test
