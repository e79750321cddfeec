/*
 * Writes a shell script that stands in for a command-line tool, with files in one folder as the
 * only link between the two. The test sets answers by writing files the script looks for, and
 * reads back the files each run leaves. Answer files persist, so a reply holds for later runs
 * until it is replaced.
 */
#include "support/fake_tool.h"

#include <system_error>

namespace corvane::test {

FakeTool::FakeTool(const std::string& name) : name_(name) {
  const std::string d = dir_.path().string();
  // Input is read to its end before answering, so the caller must close the tool's standard input.
  // /bin/cat is named in full so it works with PATH set to this folder alone. The extra lines are
  // sourced, so an exit there skips the answer.
  write_file(program(),
             "#!/bin/sh\n"
             "d='" + d + "'\n"
             "echo run >> \"$d/runs\"\n"
             ": > \"$d/args\"\n"
             "for a in \"$@\"; do printf '%s\\0' \"$a\" >> \"$d/args\"; done\n"
             "/bin/cat > \"$d/stdin\"\n"
             "if [ -f \"$d/before\" ]; then . \"$d/before\"; fi\n"
             "if [ -f \"$d/stderr\" ]; then /bin/cat \"$d/stderr\" >&2; fi\n"
             "if [ -f \"$d/stdout\" ]; then /bin/cat \"$d/stdout\"; fi\n"
             "if [ -f \"$d/exit\" ]; then exit \"$(/bin/cat \"$d/exit\")\"; fi\n"
             "exit 0\n");
  std::filesystem::permissions(program(), std::filesystem::perms::owner_all);
}

void FakeTool::reply(const std::string& stdout_text, int exit_code, const std::string& stderr_text) {
  write_file(file("stdout"), stdout_text);
  write_file(file("stderr"), stderr_text);
  write_file(file("exit"), std::to_string(exit_code));
}

void FakeTool::run_before_reply(const std::string& shell_lines) { write_file(file("before"), shell_lines); }

int FakeTool::runs() const {
  std::error_code ec;
  if (!std::filesystem::exists(file("runs"), ec)) return 0;
  const std::string text = read_file(file("runs"));
  int count = 0;
  for (const char c : text) count += c == '\n';
  return count;
}

// Each argument ends in a zero byte, so spaces, line breaks and empty arguments survive: "-v", 0,
// 0 gives "-v" and "".
std::vector<std::string> FakeTool::args() const {
  const std::string text = read_file(file("args"));
  std::vector<std::string> args;
  std::size_t start = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\0') {
      args.push_back(text.substr(start, i - start));
      start = i + 1;
    }
  }
  return args;
}

std::string FakeTool::input() const { return read_file(file("stdin")); }

}  // namespace corvane::test
