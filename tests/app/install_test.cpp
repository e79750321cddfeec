// `make install` and `make uninstall` into a temporary prefix, as a user runs them.
#include <sys/stat.h>

#include <fstream>
#include <map>
#include <sstream>

#include <gtest/gtest.h>

#include "support/run_program.h"
#include "support/temp_dir.h"

namespace corvane::app {
namespace {

namespace fs = std::filesystem;

const fs::path kValidator = "/usr/bin/desktop-file-validate";

test::ProgramResult make(const std::string& target, const std::string& prefix) {
  return test::run_program("/usr/bin/make", {"-s", "-C", CORVANE_SOURCE_DIR, target, "PREFIX=" + prefix,
                                             std::string("BUILD_DIR=") + CORVANE_BINARY_DIR});
}

std::string read_text(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The entry's keys, each value read back as a desktop environment reads it.
std::map<std::string, std::string> entry_keys(const std::string& entry) {
  std::map<std::string, std::string> keys;
  std::istringstream lines(entry);
  for (std::string line; std::getline(lines, line);) {
    const auto eq = line.find('=');
    if (eq != std::string::npos) keys[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return keys;
}

// A string value's escapes: \s \n \t \r \\.
std::string unescape_string(const std::string& value) {
  std::string out;
  for (std::size_t i = 0; i < value.size(); ++i) {
    if (value[i] != '\\' || i + 1 == value.size()) {
      out += value[i];
      continue;
    }
    const char next = value[++i];
    out += next == 's' ? ' ' : next == 'n' ? '\n' : next == 't' ? '\t' : next == 'r' ? '\r' : next;
  }
  return out;
}

// The program of an Exec value: "%%" is "%", and in a double-quoted argument a
// backslash takes the next character as it is. Empty when it is not one quoted
// argument.
std::string exec_program(const std::string& value) {
  std::string command;
  const std::string text = unescape_string(value);
  for (std::size_t i = 0; i < text.size(); ++i) {
    command += text[i];
    if (text[i] == '%' && i + 1 < text.size() && text[i + 1] == '%') ++i;
  }
  if (command.size() < 2 || command.front() != '"' || command.back() != '"') return "";
  std::string program;
  for (std::size_t i = 1; i + 1 < command.size(); ++i) {
    if (command[i] == '\\') ++i;
    else if (command[i] == '"') return "";
    program += command[i];
  }
  return program;
}

// Run wherever the validator is installed (scripts/install-deps.sh installs it);
// every error, warning and hint counts.
void expect_valid_entry(const fs::path& entry) {
  if (!fs::exists(kValidator)) return;
  const auto checked = test::run_program(kValidator, {entry.string()});
  EXPECT_EQ(checked.exit_code, 0) << checked.out << checked.err;
  EXPECT_EQ(checked.out + checked.err, "") << entry;
}

TEST(MakeInstall, InstallsBothProgramsAndADesktopEntryAndUninstallRemovesThem) {
  test::TempDir dir;
  const fs::path prefix = dir.path() / "my prefix";
  const auto installed = make("install-files", prefix.string());
  ASSERT_EQ(installed.exit_code, 0) << installed.out << installed.err;

  for (const char* program : {"corvane", "corvane-desktop"}) {
    struct stat info {};
    ASSERT_EQ(::stat((prefix / "bin" / program).c_str(), &info), 0) << program;
    EXPECT_EQ(info.st_mode & 0777, 0755u) << program;
  }
  const auto version = test::run_program(prefix / "bin" / "corvane", {"--version"});
  EXPECT_EQ(version.out, "corvane 0.1.0\n");

  const fs::path entry_path = prefix / "share" / "applications" / "corvane.desktop";
  const std::string entry = read_text(entry_path);
  EXPECT_EQ(entry.rfind("[Desktop Entry]\n", 0), 0u);
  EXPECT_NE(entry.find("\nType=Application\n"), std::string::npos);
  EXPECT_NE(entry.find("\nName=Corvane\n"), std::string::npos);
  EXPECT_NE(entry.find("\nExec=\"" + (prefix / "bin" / "corvane-desktop").string() + "\"\n"), std::string::npos)
      << entry;
  expect_valid_entry(entry_path);

  const auto removed = make("uninstall", prefix.string());
  ASSERT_EQ(removed.exit_code, 0) << removed.err;
  EXPECT_FALSE(fs::exists(prefix / "bin" / "corvane"));
  EXPECT_FALSE(fs::exists(prefix / "bin" / "corvane-desktop"));
  EXPECT_FALSE(fs::exists(entry_path));
}

// Characters a folder name may hold that mean something to a shell, to sed or to
// a desktop entry's Exec line: the entry still names the installed launcher.
TEST(MakeInstall, PrefixWithQuotingCharactersIsEscapedInTheEntry) {
  test::TempDir dir;
  for (const std::string name : {"100%", "a|b", "say \"hi\"", "back\\slash`tick'", "semi;colon#hash&amp"}) {
    const fs::path prefix = dir.path() / name;
    const auto installed = make("install-files", prefix.string());
    ASSERT_EQ(installed.exit_code, 0) << name << ": " << installed.out << installed.err;
    const fs::path launcher = prefix / "bin" / "corvane-desktop";
    EXPECT_TRUE(fs::exists(launcher)) << name;

    const fs::path entry_path = prefix / "share" / "applications" / "corvane.desktop";
    const auto keys = entry_keys(read_text(entry_path));
    EXPECT_EQ(exec_program(keys.at("Exec")), launcher.string()) << name << ": " << keys.at("Exec");
    EXPECT_EQ(unescape_string(keys.at("TryExec")), launcher.string()) << name;
    expect_valid_entry(entry_path);

    ASSERT_EQ(make("uninstall", prefix.string()).exit_code, 0) << name;
    EXPECT_FALSE(fs::exists(launcher)) << name;
    EXPECT_FALSE(fs::exists(entry_path)) << name;
  }
}

// A path no desktop entry can name is refused with a message before anything is installed.
TEST(MakeInstall, PrefixThatNoEntryCanHoldIsRefused) {
  test::TempDir dir;
  const struct {
    std::string prefix;
    std::string reason;
  } cases[] = {
      {(dir.path() / "line\nbreak").string(), "it holds a line break or another control character"},
      {"relative/prefix", "it is not an absolute path"},
      {(dir.path() / "latin1-\xe9").string(), "it is not valid UTF-8"},
  };
  for (const auto& c : cases) {
    const auto installed = make("install-files", c.prefix);
    EXPECT_NE(installed.exit_code, 0) << c.prefix;
    EXPECT_NE(installed.err.find("error: PREFIX cannot be used for the desktop entry: " + c.reason), std::string::npos)
        << installed.err;
    EXPECT_FALSE(fs::exists(fs::path(c.prefix) / "bin")) << c.prefix;
  }
  EXPECT_FALSE(fs::exists(fs::path(CORVANE_SOURCE_DIR) / "relative"));

  // make itself expands "$" (here "$d" to nothing): refused before anything is
  // copied to the folder it would have made of it.
  const std::string dollar = (dir.path() / "price$dollar").string();
  for (const char* target : {"install-files", "uninstall"}) {
    const auto refused = make(target, dollar);
    EXPECT_NE(refused.exit_code, 0) << target;
    EXPECT_NE(refused.err.find("error: PREFIX " + dollar + " holds \"$\", which make expands (the files would go to " +
                               (dir.path() / "priceollar" / "bin").string() + ")."),
              std::string::npos)
        << refused.err;
  }
  EXPECT_FALSE(fs::exists(dir.path() / "priceollar"));
}

}  // namespace
}  // namespace corvane::app
