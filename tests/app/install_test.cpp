// `make install` and `make uninstall` into a temporary prefix, as a user runs them.
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "support/run_program.h"
#include "support/temp_dir.h"

namespace corvane::app {
namespace {

namespace fs = std::filesystem;

TEST(MakeInstall, InstallsBothProgramsAndADesktopEntryAndUninstallRemovesThem) {
  test::TempDir dir;
  const fs::path prefix = dir.path() / "my prefix";
  auto make = [&](const std::string& target) {
    return test::run_program("/usr/bin/make", {"-s", "-C", CORVANE_SOURCE_DIR, target, "PREFIX=" + prefix.string(),
                                               std::string("BUILD_DIR=") + CORVANE_BINARY_DIR});
  };
  const auto installed = make("install-files");
  ASSERT_EQ(installed.exit_code, 0) << installed.out << installed.err;

  for (const char* program : {"corvane", "corvane-desktop"}) {
    struct stat info {};
    ASSERT_EQ(::stat((prefix / "bin" / program).c_str(), &info), 0) << program;
    EXPECT_EQ(info.st_mode & 0777, 0755u) << program;
  }
  const auto version = test::run_program(prefix / "bin" / "corvane", {"--version"});
  EXPECT_EQ(version.out, "corvane 0.1.0\n");

  std::ifstream in(prefix / "share" / "applications" / "corvane.desktop");
  std::stringstream entry;
  entry << in.rdbuf();
  EXPECT_EQ(entry.str().rfind("[Desktop Entry]\n", 0), 0u);
  EXPECT_NE(entry.str().find("\nType=Application\n"), std::string::npos);
  EXPECT_NE(entry.str().find("\nName=Corvane\n"), std::string::npos);
  EXPECT_NE(entry.str().find("\nExec=\"" + (prefix / "bin" / "corvane-desktop").string() + "\"\n"), std::string::npos)
      << entry.str();

  const auto removed = make("uninstall");
  ASSERT_EQ(removed.exit_code, 0) << removed.err;
  EXPECT_FALSE(fs::exists(prefix / "bin" / "corvane"));
  EXPECT_FALSE(fs::exists(prefix / "bin" / "corvane-desktop"));
  EXPECT_FALSE(fs::exists(prefix / "share" / "applications" / "corvane.desktop"));
}

}  // namespace
}  // namespace corvane::app
