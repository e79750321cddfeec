/*
 * Starts a child with posix_spawn, connected through three pipes, and runs one poll loop that
 * feeds its input and collects both outputs until they close or the time is up. Serving all three
 * together matters: a child blocked on a full output pipe could otherwise stop reading its input
 * while the parent waits to write it. The exit status is collected last. The unprivileged variant
 * goes through the same path, with setpriv put in front of the program when the test runs as root.
 */
#include "support/run_program.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <stdexcept>

extern char** environ;

namespace corvane::test {
namespace {

// Builds the child's environment in a map, so a change replaces the inherited entry instead of
// adding a second one of the same name.
std::vector<std::string> merged_environment(const std::map<std::string, std::optional<std::string>>& changes) {
  std::map<std::string, std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry(*e);
    size_t eq = entry.find('=');
    // Splits at the first '=', so a value may itself contain one: A=b=c gives the name A and the
    // value b=c.
    if (eq != std::string::npos) env[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  for (const auto& [name, value] : changes) {
    if (value) {
      env[name] = *value;
    } else {
      env.erase(name);
    }
  }
  std::vector<std::string> out;
  for (const auto& [name, value] : env) out.push_back(name + "=" + value);
  return out;
}

}  // namespace

ProgramResult run_program(const std::filesystem::path& program, const std::vector<std::string>& args,
                          const ProgramOptions& options) {
  int in_pipe[2], out_pipe[2], err_pipe[2];
  // O_CLOEXEC makes the child lose the original pipe ends at exec and keep only the copies made by
  // dup2. If it kept the write end of its own input, it would never see the end of that input.
  if (pipe2(in_pipe, O_CLOEXEC) != 0 || pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe failed");
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in_pipe[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
  if (!options.cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, options.cwd.c_str());

  std::vector<std::string> argv_text{program.string()};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // The pointers refer into argv_text, which must not grow or go away before the spawn; the same
  // holds for env_text and envp.
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_text = merged_environment(options.env);
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_t pid = 0;
  int rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  // The parent gives up the child's ends; while it held a write end of an output pipe, reading
  // that pipe would never reach its end.
  close(in_pipe[0]);
  close(out_pipe[1]);
  close(err_pipe[1]);
  if (rc != 0) {
    close(in_pipe[1]);
    close(out_pipe[0]);
    close(err_pipe[0]);
    // posix_spawn returns the error number itself, so rc and not errno names the reason.
    throw std::runtime_error("cannot start " + program.string() + ": " + std::strerror(rc));
  }

  // The child may not read its input at all; never block or die on that.
  signal(SIGPIPE, SIG_IGN);
  size_t written = 0;
  int in_fd = in_pipe[1];
  if (options.input.empty()) {
    // With no input the pipe is closed at once, so a child that reads sees the end immediately.
    close(in_fd);
    in_fd = -1;
  } else {
    // poll reports room for some bytes, not for the whole rest; a blocking write could then stall
    // while the child waits for its output to be read.
    fcntl(in_fd, F_SETFL, O_NONBLOCK);
  }

  ProgramResult result;
  auto deadline = std::chrono::steady_clock::now() +
                  std::chrono::milliseconds(static_cast<long>(options.timeout_seconds * 1000));
  bool out_open = true, err_open = true, timed_out = false;
  // Ends when both outputs are closed, not when the child exits, so a descendant that still holds
  // them keeps the loop going up to the deadline.
  while (out_open || err_open) {
    std::vector<pollfd> fds;
    if (out_open) fds.push_back({out_pipe[0], POLLIN, 0});
    if (err_open) fds.push_back({err_pipe[0], POLLIN, 0});
    if (in_fd >= 0) fds.push_back({in_fd, POLLOUT, 0});
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      timed_out = true;
      break;
    }
    // After an interrupted poll the loop starts over and works out the remaining time afresh.
    if (poll(fds.data(), fds.size(), static_cast<int>(left.count())) < 0) continue;
    for (const auto& p : fds) {
      if (p.revents == 0) continue;
      if (p.fd == in_fd) {
        ssize_t n = write(in_fd, options.input.data() + written, options.input.size() - written);
        if (n > 0) written += static_cast<size_t>(n);
        if (n < 0 || written == options.input.size()) {
          close(in_fd);
          in_fd = -1;
        }
        continue;
      }
      char buf[8192];
      ssize_t n = read(p.fd, buf, sizeof buf);
      std::string& sink = p.fd == out_pipe[0] ? result.out : result.err;
      // A closed pipe also wakes poll; read then gives 0 and the stream leaves the set.
      if (n > 0) {
        sink.append(buf, static_cast<size_t>(n));
      } else {
        (p.fd == out_pipe[0] ? out_open : err_open) = false;
      }
    }
  }
  if (in_fd >= 0) close(in_fd);
  close(out_pipe[0]);
  close(err_pipe[0]);
  // Must come before waitpid, which would otherwise wait for the program to end by itself.
  if (timed_out) kill(pid, SIGKILL);
  int status = 0;
  waitpid(pid, &status, 0);
  if (WIFEXITED(status)) {
    result.exit_code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    // A child killed by SIGKILL (9) gives 137, which is also what a time-out normally yields.
    result.exit_code = 128 + WTERMSIG(status);
  }
  if (timed_out) result.err += "\n[run_program: killed after time-out]";
  return result;
}

namespace {
constexpr const char* kSetpriv = "/usr/bin/setpriv";
}  // namespace

ProgramResult run_program_unprivileged(const std::filesystem::path& program, const std::vector<std::string>& args,
                                       const ProgramOptions& options) {
  if (::geteuid() != 0) return run_program(program, args, options);
  // setpriv takes its own options first, then the program and its arguments; run_program adds
  // setpriv's path as argv[0]. The folder, environment and input in options reach the program
  // through it.
  std::vector<std::string> argv = {"--reuid=65534", "--regid=65534", "--clear-groups", program.string()};
  argv.insert(argv.end(), args.begin(), args.end());
  return run_program(kSetpriv, argv, options);
}

std::optional<std::string> unprivileged_run_unavailable() {
  if (::geteuid() != 0) return std::nullopt;
  if (::access(kSetpriv, X_OK) != 0) return "running as root without setpriv to drop to an unprivileged user";
  // A real run shows whether the other user can reach and execute the binary, which the check on
  // setpriv alone cannot tell.
  const ProgramResult probe = run_program_unprivileged(corvane_binary(), {"--version"});
  if (probe.exit_code != 0) return "the user nobody cannot run the built corvane: " + probe.err;
  return std::nullopt;
}

std::filesystem::path corvane_binary() { return std::filesystem::path(CORVANE_BINARY_DIR) / "corvane"; }

}  // namespace corvane::test
