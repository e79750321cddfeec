#pragma once
// Running outside programs: an argument vector (never a shell), optional
// environment changes and working folder, standard input written and standard
// output and error read together (no deadlock on large texts), a deadline, and on
// time-out a kill of the program's whole process group or of the program alone.
//
// Every program starts in a process group of its own (or, detached, in a session
// of its own), so a kill of the group reaches the children it started too.
// A program that is not detached ends (SIGKILL) when the thread that started it
// ends, so when this process dies however it dies: no tool outlives it.
// Time-outs run on the real monotonic clock: the program runs in real time even
// under a test clock.
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corvane/platform/error.h"

namespace corvane::platform {

// The program could not be started: not found, not executable, a missing working
// folder. error_code() is the errno value (ENOENT for a missing program or folder).
class ProcessStartError : public Error {
 public:
  ProcessStartError(const std::string& message, int error_code) : Error(message), error_code_(error_code) {}
  int error_code() const { return error_code_; }

 private:
  int error_code_;
};

// Variables to set (a value) or remove (nothing) on top of this process's environment.
using EnvChanges = std::map<std::string, std::optional<std::string>>;

enum class StdioMode { inherit, null, pipe };
enum class KillScope { group, process };

// Finds a program as a shell would: a name with a "/" is taken as a path, any
// other name is looked up in the folders of `path_list` (this process's PATH when
// not given). Only executable regular files count.
std::optional<std::filesystem::path> find_program(std::string_view name,
                                                  std::optional<std::string_view> path_list = std::nullopt);

struct SpawnOptions {
  std::vector<std::string> argv;  // argv[0] is the program, looked up on the PATH in effect
  std::optional<std::filesystem::path> cwd;
  EnvChanges env;
  StdioMode stdin_mode = StdioMode::null;
  StdioMode stdout_mode = StdioMode::null;
  StdioMode stderr_mode = StdioMode::null;
  // A new session (no controlling terminal) rather than only a new process group.
  bool new_session = false;
};

struct RunOptions;
struct RunResult;
RunResult run_process(const RunOptions& options);

// While it lives, tells `on_start` the id of every program that this thread
// starts (the id of its process group too); detached programs are not told. A
// watch made inside another replaces it until it ends. The callback runs on the
// starting thread, and what it throws is dropped.
class StartedProgramWatch {
 public:
  using Callback = std::function<void(pid_t)>;
  explicit StartedProgramWatch(Callback on_start);
  ~StartedProgramWatch();
  StartedProgramWatch(const StartedProgramWatch&) = delete;
  StartedProgramWatch& operator=(const StartedProgramWatch&) = delete;
  // The callback in force on this thread (empty when none), for a thread of its own.
  static Callback current();

 private:
  Callback previous_;
};

// A started program. An instance that is destroyed before its program was waited
// for leaves the program running and reaps it in the background when it ends.
class ChildProcess {
 public:
  // Throws ProcessStartError, or ValueError for an empty argument vector.
  static ChildProcess spawn(const SpawnOptions& options);

  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&& other) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess();

  pid_t pid() const { return pid_; }
  // Pipe ends of this side, -1 when that stream is not a pipe or was closed.
  int stdin_fd() const { return stdin_fd_; }
  int stdout_fd() const { return stdout_fd_; }
  int stderr_fd() const { return stderr_fd_; }
  void close_stdin();
  void close_stdout();
  void close_stderr();

  // The return code (exit status, or -N after signal N) once the program ended;
  // nothing while it runs. Reaps the program.
  std::optional<int> poll();
  // Whether it ended, without reaping it (its id stays reserved until poll/wait).
  bool has_exited();
  int wait();
  std::optional<int> wait_for(std::chrono::milliseconds timeout);
  std::optional<int> return_code() const { return return_code_; }

  // Signals the program alone, or its process group; ignores a program that is gone.
  void send_signal(int signal);
  void signal_group(int signal);
  void kill(KillScope scope);

  // Stops tracking the program; it is reaped in the background when it ends.
  pid_t detach();

 private:
  friend RunResult run_process(const RunOptions& options);
  ChildProcess() = default;
  void release();

  pid_t pid_ = -1;
  int stdin_fd_ = -1;
  int stdout_fd_ = -1;
  int stderr_fd_ = -1;
  int pidfd_ = -1;
  std::optional<int> return_code_;
};

struct RunOptions {
  std::vector<std::string> argv;
  std::optional<std::filesystem::path> cwd;
  EnvChanges env;
  // Written to standard input, which is then closed; nothing: standard input is empty.
  std::optional<std::string> input;
  bool capture_stdout = true;  // false: discarded
  bool capture_stderr = true;  // false: discarded
  // Nothing: no time limit.
  std::optional<double> timeout_seconds;
  KillScope kill_scope = KillScope::group;
  // How long to keep reading after the program ended (or was killed) while a child
  // it left behind still holds the outputs open.
  double output_grace_seconds = 5.0;
  std::size_t max_stdout_bytes = 64u << 20;  // beyond this, output is dropped
  std::size_t max_stderr_bytes = 1u << 20;   // only the last bytes are kept
};

struct RunResult {
  pid_t pid = -1;
  // As Python's returncode: the exit status, or -N when signal N ended the program.
  int exit_code = 0;
  std::optional<int> signal;
  bool timed_out = false;
  std::string stdout_text;  // raw bytes; repair_utf8 for text
  bool stdout_truncated = false;
  std::string stderr_text;  // the tail, cut at a character boundary
  bool stderr_truncated = false;
  double elapsed_seconds = 0;
};

// Runs a program to its end or its deadline. Throws ProcessStartError when it
// cannot start; a time-out is reported in the result (timed_out, with the
// program killed), not thrown. An interrupt (Ctrl-C, request_interrupt) while it
// runs kills the program's whole group and throws platform::Interrupted.
RunResult run_process(const RunOptions& options);

// Ends every program started here that is still running and neither waited for
// nor let go (detached programs are left alone): SIGTERM to each one's process
// group, SIGKILL to every group after `grace_seconds`, then up to 2 s more for
// them to end. From then on run_process treats the program's end as a stop of
// this program: it throws platform::Interrupted, and starts nothing new. Used when
// the whole program stops, so that no tool it started outlives it.
void end_child_processes(double grace_seconds = 3.0);
// Whether end_child_processes was called.
bool child_processes_ending();

namespace testing {
// Makes every started program wait this long before it checks that its parent
// still runs (a parent that dies meanwhile is the case it guards against).
void set_parent_check_delay(std::chrono::milliseconds delay);
void reset_child_processes_ending();
// Programs started and not yet reaped or let go.
std::size_t tracked_child_count();
}  // namespace testing

// Ends (SIGKILL) a process group that a program now gone left behind, only while
// it is still that group: its leader `group` is the process that started at
// `leader_start_ticks` (process_start_ticks), or, with the leader gone, some
// process of the group still runs in `session` (no new group can take the id
// while a member lives). Returns whether the group was signalled.
bool end_left_process_group(pid_t group, std::uint64_t leader_start_ticks, pid_t session);

// Starts a program detached: a session of its own, standard streams on /dev/null,
// left running. Returns its process id. Throws ProcessStartError.
pid_t start_detached(const std::vector<std::string>& argv, const std::optional<std::filesystem::path>& cwd = {},
                     const EnvChanges& env = {});

}  // namespace corvane::platform
