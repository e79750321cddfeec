#pragma once
// Runs a program as a user would from a shell: its own working folder and
// environment changes, standard input given, standard output and error captured.
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace corvane::test {

struct ProgramResult {
  int exit_code = -1;  // 128 + signal number when a signal ended it
  std::string out;
  std::string err;
};

struct ProgramOptions {
  std::filesystem::path cwd;  // empty: the test's own
  // Set (value) or unset (nullopt) on top of the test's environment.
  std::map<std::string, std::optional<std::string>> env;
  std::string input;
  double timeout_seconds = 60;  // killed after this; the result then says so in err
};

ProgramResult run_program(const std::filesystem::path& program, const std::vector<std::string>& args,
                          const ProgramOptions& options = {});

// Runs the program as a user who may not write files of others: the test's own user
// when that is not root (root ignores file modes), else "nobody" through setpriv.
ProgramResult run_program_unprivileged(const std::filesystem::path& program, const std::vector<std::string>& args,
                                       const ProgramOptions& options = {});

// Why run_program_unprivileged cannot run the built `corvane` here (root without
// setpriv, or a build folder that "nobody" may not enter); nothing when it can.
std::optional<std::string> unprivileged_run_unavailable();

// The built `corvane` binary.
std::filesystem::path corvane_binary();

}  // namespace corvane::test
