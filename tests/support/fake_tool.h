#pragma once
// A fake outside command-line tool: a small shell script in a folder of its own
// that records each run (its arguments and standard input) and answers with a
// scripted standard output, standard error and exit code. Extra shell lines can run
// before the answer (sleep, start a child, wait for a file).
#include <filesystem>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace corvane::test {

class FakeTool {
 public:
  explicit FakeTool(const std::string& name);

  // The folder holding only this tool (for PATH).
  const std::filesystem::path& dir() const { return dir_.path(); }
  std::filesystem::path program() const { return dir_.path() / name_; }
  // A file of the tool's folder, for the extra shell lines to use ("$d/name" there).
  std::filesystem::path file(const std::string& name) const { return dir_.path() / name; }

  void reply(const std::string& stdout_text, int exit_code = 0, const std::string& stderr_text = "");
  // Shell lines run after the input was read and before the answer; `$d` is the
  // tool's folder.
  void run_before_reply(const std::string& shell_lines);

  int runs() const;
  // Arguments of the last run, without the program itself.
  std::vector<std::string> args() const;
  std::string input() const;

 private:
  TempDir dir_;
  std::string name_;
};

}  // namespace corvane::test
