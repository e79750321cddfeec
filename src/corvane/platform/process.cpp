#include "corvane/platform/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <stop_token>
#include <thread>
#include <utility>

#include "corvane/platform/interrupt.h"
#include "corvane/platform/process_liveness.h"

extern char** environ;

namespace corvane::platform {
namespace {

using SteadyClock = std::chrono::steady_clock;

constexpr const char* kDefaultPath = "/bin:/usr/bin";
constexpr std::size_t kChunk = 64 * 1024;

void close_fd(int& fd) {
  if (fd >= 0) {
    ::close(fd);
    fd = -1;
  }
}

int decode_status(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return -WTERMSIG(status);
  return -1;
}

int open_pidfd(pid_t pid) {
#ifdef SYS_pidfd_open
  const long fd = ::syscall(SYS_pidfd_open, pid, 0);
  if (fd >= 0) {
    ::fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC);
    return static_cast<int>(fd);
  }
#else
  (void)pid;
#endif
  return -1;
}

void set_nonblocking(int fd) {
  if (fd < 0) return;
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

// Programs started here that are neither reaped nor let go, so that a stop of the
// whole program can end them. A program is reaped only under the mutex, so an id
// held here always names our own (unreaped) child and its process group.
struct ChildRegistry {
  std::mutex mutex;
  std::set<pid_t> pids;
};

ChildRegistry& child_registry() {
  // Never destroyed: threads still running at exit may reap.
  static ChildRegistry* registry = new ChildRegistry;
  return *registry;
}

std::atomic<bool> g_children_ending{false};

void untrack_child(pid_t pid) {
  ChildRegistry& registry = child_registry();
  std::lock_guard lock(registry.mutex);
  registry.pids.erase(pid);
}

bool stop_requested() { return interrupt_requested() || g_children_ending.load(); }

void reap_in_background(pid_t pid) {
  untrack_child(pid);
  std::thread([pid] {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
}

bool is_executable_file(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// Writing to a pipe whose reader is gone raises SIGPIPE, which would end this
// process. Block it on this thread while we talk to the child; a SIGPIPE that our
// writes caused is consumed before the mask comes back.
class SigpipeBlock {
 public:
  SigpipeBlock() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &set, &old_);
    sigset_t pending;
    sigpending(&pending);
    was_pending_ = sigismember(&pending, SIGPIPE) == 1;
  }
  ~SigpipeBlock() {
    if (!was_pending_) {
      sigset_t pending;
      sigpending(&pending);
      if (sigismember(&pending, SIGPIPE) == 1) {
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, SIGPIPE);
        const timespec zero{0, 0};
        sigtimedwait(&set, nullptr, &zero);
      }
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  SigpipeBlock(const SigpipeBlock&) = delete;
  SigpipeBlock& operator=(const SigpipeBlock&) = delete;

 private:
  sigset_t old_;
  bool was_pending_ = false;
};

// An eventfd that an interrupt writes to, so a poll wakes at once.
struct WakeFd {
  int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  ~WakeFd() { close_fd(fd); }
  WakeFd() = default;
  WakeFd(const WakeFd&) = delete;
  WakeFd& operator=(const WakeFd&) = delete;
};

struct Pipe {
  int read = -1;
  int write = -1;
  ~Pipe() {
    close_fd(read);
    close_fd(write);
  }
};

void make_pipe(Pipe& p) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    const int err = errno;
    throw ProcessStartError(std::string("cannot create a pipe: ") + std::strerror(err), err);
  }
  p.read = fds[0];
  p.write = fds[1];
}

std::string in_quotes(std::string_view text) { return "\"" + std::string(text) + "\""; }

// Keeps the last `limit` bytes of a growing text, starting at a character.
void keep_tail(std::string& text, std::size_t limit, bool final_cut) {
  if (text.size() <= limit) return;
  if (!final_cut && text.size() < 2 * limit + kChunk) return;
  std::size_t cut = text.size() - limit;
  while (cut < text.size() && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80 &&
         cut < text.size() - limit + 3) {
    ++cut;
  }
  text.erase(0, cut);
}

// How a started program gets one of its standard streams.
struct StdioPlan {
  enum Kind { keep, null, pipe_end } kind = keep;
  int null_flags = O_RDONLY;
  int fd = -1;
};

// Everything the child needs between fork and exec, made ready beforehand: the
// child of a threaded program may only make async-signal-safe calls.
struct LaunchPlan {
  const char* path = nullptr;
  char* const* argv = nullptr;
  char* const* envp = nullptr;
  const char* cwd = nullptr;
  StdioPlan stdio[3];
  bool new_session = false;
  bool end_with_parent = true;
  pid_t parent = -1;
  int parent_check_delay_ms = 0;
};

std::atomic<int> g_parent_check_delay_ms{0};

thread_local StartedProgramWatch::Callback t_started_program_watch;

// Signals this process ignores or handles must not reach the program that way.
constexpr int kDefaultSignals[] = {SIGPIPE, SIGXFSZ, SIGINT, SIGQUIT, SIGTERM, SIGHUP, SIGCHLD, SIGUSR1, SIGUSR2};

[[noreturn]] void fail_in_child(int report_fd, int error) {
  (void)!::write(report_fd, &error, sizeof error);
  ::_exit(127);
}

[[noreturn]] void run_in_child(const LaunchPlan& plan, int report_fd) {
  if (plan.new_session) {
    if (::setsid() < 0) fail_in_child(report_fd, errno);
  } else if (::setpgid(0, 0) != 0) {
    fail_in_child(report_fd, errno);
  }
  // Handlers of this process mean nothing in the child; ignored signals go back
  // to their defaults too.
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig == SIGKILL || sig == SIGSTOP) continue;
    struct sigaction current {};
    if (::sigaction(sig, nullptr, &current) != 0) continue;
    if (current.sa_handler == SIG_DFL) continue;
    bool reset = current.sa_handler != SIG_IGN;
    for (const int listed : kDefaultSignals) reset = reset || listed == sig;
    if (!reset) continue;
    struct sigaction plain {};
    plain.sa_handler = SIG_DFL;
    sigemptyset(&plain.sa_mask);
    ::sigaction(sig, &plain, nullptr);
  }
  if (plan.end_with_parent) {
    if (plan.parent_check_delay_ms > 0) {
      const timespec pause{plan.parent_check_delay_ms / 1000, (plan.parent_check_delay_ms % 1000) * 1000000L};
      ::nanosleep(&pause, nullptr);
    }
    // The program ends when we do. Set first, then checked: a parent that died
    // before it was set is no longer our parent.
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) fail_in_child(report_fd, errno);
    if (::getppid() != plan.parent) ::_exit(127);
  }
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  // Pipe ends among the first three numbers are moved out of the way first, so
  // that placing one stream never closes another's source.
  int sources[3];
  for (int target = 0; target < 3; ++target) {
    sources[target] = plan.stdio[target].fd;
    if (plan.stdio[target].kind == StdioPlan::pipe_end && sources[target] < 3) {
      sources[target] = ::fcntl(sources[target], F_DUPFD_CLOEXEC, 3);
      if (sources[target] < 0) fail_in_child(report_fd, errno);
    }
  }
  for (int target = 0; target < 3; ++target) {
    const StdioPlan& slot = plan.stdio[target];
    if (slot.kind == StdioPlan::keep) continue;
    int source = sources[target];
    if (slot.kind == StdioPlan::null) {
      source = ::open("/dev/null", slot.null_flags | O_CLOEXEC);
      if (source < 0) fail_in_child(report_fd, errno);
    }
    if (::dup2(source, target) < 0) fail_in_child(report_fd, errno);
    if (slot.kind == StdioPlan::null) ::close(source);
  }
  if (plan.cwd != nullptr && ::chdir(plan.cwd) != 0) fail_in_child(report_fd, errno);
  ::execve(plan.path, plan.argv, plan.envp);
  fail_in_child(report_fd, errno);
}

// Starts the plan's program: its id, or -1 with the reason in `error`. The child
// reports a failure before exec through a pipe that exec closes.
pid_t launch(const LaunchPlan& plan, int& error) {
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) {
    error = errno;
    return -1;
  }
  // No signal handler of ours may run in the child before it resets them.
  sigset_t all, previous;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &previous);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(report[0]);
    run_in_child(plan, report[1]);
  }
  const int fork_error = errno;
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  ::close(report[1]);
  if (pid < 0) {
    ::close(report[0]);
    error = fork_error;
    return -1;
  }
  int child_error = 0;
  ssize_t n;
  do {
    n = ::read(report[0], &child_error, sizeof child_error);
  } while (n < 0 && errno == EINTR);
  ::close(report[0]);
  if (n == static_cast<ssize_t>(sizeof child_error)) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    error = child_error;
    return -1;
  }
  return pid;
}

}  // namespace

std::optional<std::filesystem::path> find_program(std::string_view name, std::optional<std::string_view> path_list) {
  if (name.empty()) return std::nullopt;
  if (name.find('/') != std::string_view::npos) {
    if (is_executable_file(std::string(name))) return std::filesystem::path(name);
    return std::nullopt;
  }
  std::string_view dirs;
  if (path_list) {
    dirs = *path_list;
  } else {
    const char* env = std::getenv("PATH");
    dirs = env != nullptr ? env : kDefaultPath;
  }
  std::size_t start = 0;
  while (start <= dirs.size()) {
    std::size_t end = dirs.find(':', start);
    if (end == std::string_view::npos) end = dirs.size();
    const std::string_view dir = end > start ? dirs.substr(start, end - start) : std::string_view(".");
    std::string candidate(dir);
    candidate += '/';
    candidate += name;
    if (is_executable_file(candidate)) return std::filesystem::path(candidate);
    start = end + 1;
  }
  return std::nullopt;
}

// ---- ChildProcess ----

ChildProcess ChildProcess::spawn(const SpawnOptions& options) {
  if (options.argv.empty()) throw ValueError("a program needs at least its name");
  const std::string& program = options.argv[0];

  // The environment of the child: ours with the changes applied.
  std::map<std::string, std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    const std::string_view entry(*e);
    const std::size_t eq = entry.find('=');
    if (eq == std::string_view::npos || eq == 0) continue;
    env.emplace(std::string(entry.substr(0, eq)), std::string(entry.substr(eq + 1)));
  }
  for (const auto& [key, value] : options.env) {
    if (key.empty() || key.find('=') != std::string::npos || key.find('\0') != std::string::npos) {
      throw ValueError("invalid environment variable name " + in_quotes(key));
    }
    if (value) {
      if (value->find('\0') != std::string::npos) throw ValueError("environment value of " + key + " holds NUL");
      env[key] = *value;
    } else {
      env.erase(key);
    }
  }
  for (const std::string& arg : options.argv) {
    if (arg.find('\0') != std::string::npos) throw ValueError("a program argument holds NUL");
  }

  // Look the program up on the PATH the child will have, as Python does.
  const auto path_it = env.find("PATH");
  const std::string path_list = path_it != env.end() ? path_it->second : kDefaultPath;
  const auto resolved = find_program(program, path_list);
  if (!resolved) {
    throw ProcessStartError("cannot start " + in_quotes(program) + ": program not found", ENOENT);
  }
  if (options.cwd) {
    std::error_code ec;
    if (!std::filesystem::is_directory(*options.cwd, ec)) {
      throw ProcessStartError(
          "cannot start " + in_quotes(program) + ": working folder " + in_quotes(options.cwd->string()) + " does not exist",
          ENOENT);
    }
  }

  std::vector<std::string> env_entries;
  env_entries.reserve(env.size());
  for (const auto& [key, value] : env) env_entries.push_back(key + "=" + value);
  std::vector<char*> envp;
  envp.reserve(env_entries.size() + 1);
  for (std::string& entry : env_entries) envp.push_back(entry.data());
  envp.push_back(nullptr);
  std::vector<std::string> args = options.argv;
  std::vector<char*> argvp;
  argvp.reserve(args.size() + 1);
  for (std::string& arg : args) argvp.push_back(arg.data());
  argvp.push_back(nullptr);

  Pipe in, out, err;
  LaunchPlan plan;
  plan.path = resolved->c_str();
  plan.argv = argvp.data();
  plan.envp = envp.data();
  plan.cwd = options.cwd ? options.cwd->c_str() : nullptr;
  plan.new_session = options.new_session;
  // A detached program is meant to outlive us; every other one ends with us.
  plan.end_with_parent = !options.new_session;
  plan.parent = ::getpid();
  plan.parent_check_delay_ms = g_parent_check_delay_ms.load();
  auto stdio = [&](StdioMode mode, int target, Pipe& pipe, bool child_reads) {
    StdioPlan& slot = plan.stdio[target];
    switch (mode) {
      case StdioMode::inherit:
        slot.kind = StdioPlan::keep;
        break;
      case StdioMode::null:
        slot.kind = StdioPlan::null;
        slot.null_flags = child_reads ? O_RDONLY : O_WRONLY;
        break;
      case StdioMode::pipe:
        make_pipe(pipe);
        slot.kind = StdioPlan::pipe_end;
        slot.fd = child_reads ? pipe.read : pipe.write;
        break;
    }
  };
  stdio(options.stdin_mode, STDIN_FILENO, in, true);
  stdio(options.stdout_mode, STDOUT_FILENO, out, false);
  stdio(options.stderr_mode, STDERR_FILENO, err, false);

  int start_error = 0;
  const pid_t pid = launch(plan, start_error);
  if (pid < 0) {
    throw ProcessStartError("cannot start " + in_quotes(program) + ": " + std::strerror(start_error), start_error);
  }

  ChildProcess child;
  child.pid_ = pid;
  child.pidfd_ = open_pidfd(pid);
  {
    ChildRegistry& registry = child_registry();
    std::lock_guard lock(registry.mutex);
    registry.pids.insert(pid);
  }
  if (!options.new_session && t_started_program_watch) {
    try {
      t_started_program_watch(pid);
    } catch (...) {
      // The watcher's bookkeeping must not fail the start.
    }
  }
  std::swap(child.stdin_fd_, in.write);
  std::swap(child.stdout_fd_, out.read);
  std::swap(child.stderr_fd_, err.read);
  return child;
}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept { *this = std::move(other); }

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    release();
    pid_ = std::exchange(other.pid_, -1);
    stdin_fd_ = std::exchange(other.stdin_fd_, -1);
    stdout_fd_ = std::exchange(other.stdout_fd_, -1);
    stderr_fd_ = std::exchange(other.stderr_fd_, -1);
    pidfd_ = std::exchange(other.pidfd_, -1);
    return_code_ = std::exchange(other.return_code_, std::nullopt);
  }
  return *this;
}

ChildProcess::~ChildProcess() { release(); }

void ChildProcess::release() {
  close_fd(stdin_fd_);
  close_fd(stdout_fd_);
  close_fd(stderr_fd_);
  close_fd(pidfd_);
  if (pid_ > 0 && !return_code_) reap_in_background(pid_);
  pid_ = -1;
}

pid_t ChildProcess::detach() {
  const pid_t pid = pid_;
  release();
  return pid;
}

void ChildProcess::close_stdin() { close_fd(stdin_fd_); }
void ChildProcess::close_stdout() { close_fd(stdout_fd_); }
void ChildProcess::close_stderr() { close_fd(stderr_fd_); }

std::optional<int> ChildProcess::poll() {
  if (return_code_ || pid_ <= 0) return return_code_;
  int status = 0;
  pid_t r;
  ChildRegistry& registry = child_registry();
  std::lock_guard lock(registry.mutex);
  do {
    r = ::waitpid(pid_, &status, WNOHANG);
  } while (r < 0 && errno == EINTR);
  if (r == pid_) {
    return_code_ = decode_status(status);
    registry.pids.erase(pid_);
  }
  return return_code_;
}

bool ChildProcess::has_exited() {
  if (return_code_ || pid_ <= 0) return true;
  siginfo_t info{};
  int r;
  do {
    r = ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT);
  } while (r < 0 && errno == EINTR);
  return r == 0 && info.si_pid == pid_;
}

int ChildProcess::wait() {
  if (return_code_ || pid_ <= 0) return return_code_.value_or(-1);
  // Wait for the end without reaping, then reap under the registry's lock.
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
  }
  int status = 0;
  pid_t r;
  ChildRegistry& registry = child_registry();
  std::lock_guard lock(registry.mutex);
  do {
    r = ::waitpid(pid_, &status, 0);
  } while (r < 0 && errno == EINTR);
  registry.pids.erase(pid_);
  return_code_ = r == pid_ ? decode_status(status) : -1;
  return *return_code_;
}

std::optional<int> ChildProcess::wait_for(std::chrono::milliseconds timeout) {
  const auto deadline = SteadyClock::now() + timeout;
  while (!poll()) {
    const auto now = SteadyClock::now();
    if (now >= deadline) return std::nullopt;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count() + 1;
    if (pidfd_ >= 0) {
      pollfd p{pidfd_, POLLIN, 0};
      ::poll(&p, 1, static_cast<int>(std::min<long long>(left, 1000)));
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(std::min<long long>(left, 10)));
    }
  }
  return return_code_;
}

void ChildProcess::send_signal(int signal) {
  // A reaped child's id may already belong to another process.
  if (pid_ > 0 && !return_code_) ::kill(pid_, signal);
}

void ChildProcess::signal_group(int signal) {
  // While the leader is not reaped its id cannot be reused, so the group is ours.
  if (pid_ > 0 && !return_code_) ::kill(-pid_, signal);
}

void ChildProcess::kill(KillScope scope) {
  if (scope == KillScope::group) {
    signal_group(SIGKILL);
  } else {
    send_signal(SIGKILL);
  }
}

// ---- run_process ----

RunResult run_process(const RunOptions& options) {
  SpawnOptions spawn;
  spawn.argv = options.argv;
  spawn.cwd = options.cwd;
  spawn.env = options.env;
  spawn.stdin_mode = options.input ? StdioMode::pipe : StdioMode::null;
  spawn.stdout_mode = options.capture_stdout ? StdioMode::pipe : StdioMode::null;
  spawn.stderr_mode = options.capture_stderr ? StdioMode::pipe : StdioMode::null;

  const auto started = SteadyClock::now();
  std::optional<SteadyClock::time_point> deadline;
  if (options.timeout_seconds) {
    deadline = started + std::chrono::duration_cast<SteadyClock::duration>(
                             std::chrono::duration<double>(std::max(0.0, *options.timeout_seconds)));
  }
  const auto grace = std::chrono::duration_cast<SteadyClock::duration>(
      std::chrono::duration<double>(std::max(0.0, options.output_grace_seconds)));

  // Our children run in their own process groups, out of reach of the terminal's
  // Ctrl-C; so an interrupt is taken here, the child's group killed, and
  // Interrupted thrown.
  InterruptPolling polling;
  if (stop_requested()) throw Interrupted{};
  WakeFd wake;
  ChildProcess child = ChildProcess::spawn(spawn);
  std::stop_callback on_interrupt(interrupt_token(), [fd = wake.fd] {
    const std::uint64_t one = 1;
    if (fd >= 0) (void)!::write(fd, &one, sizeof one);
  });
  auto check_interrupt = [&] {
    if (!stop_requested()) return;
    child.kill(KillScope::group);
    child.close_stdin();
    child.close_stdout();
    child.close_stderr();
    child.wait();
    throw Interrupted{};
  };
  SigpipeBlock sigpipe_block;
  RunResult result;
  result.pid = child.pid();

  int in = child.stdin_fd();
  int out = child.stdout_fd();
  int err = child.stderr_fd();
  set_nonblocking(in);
  set_nonblocking(out);
  set_nonblocking(err);
  std::string_view input = options.input ? std::string_view(*options.input) : std::string_view();
  std::size_t written = 0;
  if (in >= 0 && input.empty()) {
    child.close_stdin();
    in = -1;
  }

  bool exited = false;
  std::optional<SteadyClock::time_point> stop_reading_at;
  auto time_out = [&](SteadyClock::time_point now) {
    result.timed_out = true;
    child.kill(options.kill_scope);
    if (!stop_reading_at || *stop_reading_at > now + grace) stop_reading_at = now + grace;
  };
  auto ms_until = [](SteadyClock::time_point now, SteadyClock::time_point t) {
    if (t <= now) return 0LL;
    return static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(t - now).count()) + 1;
  };
  char buffer[kChunk];
  auto drain = [&](int& fd, bool is_stdout) {
    // A bounded number of reads per round, so a program that writes without pause
    // cannot keep the loop from its deadline.
    for (int reads = 0; reads < 16; ++reads) {
      const ssize_t n = ::read(fd, buffer, sizeof buffer);
      if (n > 0) {
        if (is_stdout) {
          const std::size_t room = options.max_stdout_bytes - std::min(options.max_stdout_bytes, result.stdout_text.size());
          const std::size_t take = std::min(room, static_cast<std::size_t>(n));
          result.stdout_text.append(buffer, take);
          if (take < static_cast<std::size_t>(n)) result.stdout_truncated = true;
        } else {
          result.stderr_text.append(buffer, static_cast<std::size_t>(n));
          if (result.stderr_text.size() > options.max_stderr_bytes) result.stderr_truncated = true;
          keep_tail(result.stderr_text, options.max_stderr_bytes, false);
        }
        if (static_cast<std::size_t>(n) < sizeof buffer) return;
        continue;
      }
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
      // End of output, or an error that ends it.
      if (is_stdout) {
        child.close_stdout();
      } else {
        child.close_stderr();
      }
      fd = -1;
      return;
    }
  };

  for (;;) {
    check_interrupt();
    const bool outputs_open = out >= 0 || err >= 0;
    if (exited && !outputs_open) break;
    const auto now = SteadyClock::now();
    if (deadline && !result.timed_out && now >= *deadline) time_out(now);
    if (stop_reading_at && now >= *stop_reading_at) break;

    long long wait_ms = -1;
    if (deadline && !result.timed_out) wait_ms = ms_until(now, *deadline);
    if (stop_reading_at) {
      const long long left = ms_until(now, *stop_reading_at);
      wait_ms = wait_ms < 0 ? left : std::min(wait_ms, left);
    }
    if (!exited && child.pidfd_ < 0) wait_ms = wait_ms < 0 ? 10 : std::min<long long>(wait_ms, 10);
    if (wait_ms > 1000 * 60) wait_ms = 1000 * 60;
    if (wake.fd < 0) wait_ms = wait_ms < 0 ? 100 : std::min<long long>(wait_ms, 100);

    pollfd fds[5];
    nfds_t count = 0;
    if (wake.fd >= 0) fds[count++] = {wake.fd, POLLIN, 0};
    int in_slot = -1, out_slot = -1, err_slot = -1, pid_slot = -1;
    if (in >= 0) {
      in_slot = static_cast<int>(count);
      fds[count++] = {in, POLLOUT, 0};
    }
    if (out >= 0) {
      out_slot = static_cast<int>(count);
      fds[count++] = {out, POLLIN, 0};
    }
    if (err >= 0) {
      err_slot = static_cast<int>(count);
      fds[count++] = {err, POLLIN, 0};
    }
    if (!exited && child.pidfd_ >= 0) {
      pid_slot = static_cast<int>(count);
      fds[count++] = {child.pidfd_, POLLIN, 0};
    }
    const int ready = ::poll(fds, count, static_cast<int>(wait_ms));
    if (ready < 0 && errno != EINTR) break;

    if (in_slot >= 0 && fds[in_slot].revents != 0) {
      if ((fds[in_slot].revents & POLLOUT) != 0) {
        while (written < input.size()) {
          const ssize_t n = ::write(in, input.data() + written, std::min(kChunk, input.size() - written));
          if (n > 0) {
            written += static_cast<std::size_t>(n);
            continue;
          }
          if (n < 0 && errno == EINTR) continue;
          if (n < 0 && errno == EAGAIN) break;
          written = input.size();  // the reader is gone; what is left is dropped
        }
      } else {
        written = input.size();
      }
      if (written >= input.size()) {
        child.close_stdin();
        in = -1;
      }
    }
    if (out_slot >= 0 && fds[out_slot].revents != 0) drain(out, true);
    if (err_slot >= 0 && fds[err_slot].revents != 0) drain(err, false);
    const bool ended = pid_slot >= 0 ? (fds[pid_slot].revents != 0) : (!exited && child.has_exited());
    if (ended && !exited) {
      exited = true;
      // Children it left may hold the outputs open: read on for a while only.
      const auto t = SteadyClock::now() + grace;
      if (!stop_reading_at || *stop_reading_at > t) stop_reading_at = t;
      if (in >= 0) {
        child.close_stdin();
        in = -1;
      }
    }
  }
  child.close_stdin();
  child.close_stdout();
  child.close_stderr();

  // The program may still run after closing its outputs.
  while (!child.has_exited()) {
    check_interrupt();
    const auto now = SteadyClock::now();
    if (deadline && !result.timed_out && now >= *deadline) {
      time_out(now);
      break;
    }
    if (result.timed_out) break;
    const long long left = deadline ? ms_until(now, *deadline) : 1000;
    pollfd p[2] = {{wake.fd, POLLIN, 0}, {child.pidfd_, POLLIN, 0}};
    const nfds_t n = child.pidfd_ >= 0 ? 2 : 1;
    const long long cap = child.pidfd_ >= 0 ? 1000 : 10;
    ::poll(p, n, static_cast<int>(std::min(left, cap)));
  }
  // A program ended by a stop of the whole program is not an answer.
  if (stop_requested()) check_interrupt();
  const int code = child.wait();
  result.exit_code = code;
  if (code < 0) result.signal = -code;
  if (stop_requested()) throw Interrupted{};
  keep_tail(result.stderr_text, options.max_stderr_bytes, true);
  result.elapsed_seconds = std::chrono::duration<double>(SteadyClock::now() - started).count();
  return result;
}

void end_child_processes(double grace_seconds) {
  g_children_ending.store(true);
  ChildRegistry& registry = child_registry();
  const auto signal_all = [&](int signal) {
    std::lock_guard lock(registry.mutex);
    for (const pid_t pid : registry.pids) ::kill(-pid, signal);
  };
  // Every tracked program has ended (its owner may not have reaped it yet).
  const auto all_ended = [&] {
    std::lock_guard lock(registry.mutex);
    for (const pid_t pid : registry.pids) {
      siginfo_t info{};
      if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0 || info.si_pid != pid) {
        return false;
      }
    }
    return true;
  };
  const auto wait_until = [&](double seconds) {
    const auto until = SteadyClock::now() + std::chrono::duration_cast<SteadyClock::duration>(
                                                 std::chrono::duration<double>(std::max(0.0, seconds)));
    while (!all_ended() && SteadyClock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  };
  signal_all(SIGTERM);
  wait_until(grace_seconds);
  // Whatever is left, and what the ended ones left behind in their groups.
  signal_all(SIGKILL);
  wait_until(2.0);
}

bool child_processes_ending() { return g_children_ending.load(); }

StartedProgramWatch::StartedProgramWatch(Callback on_start)
    : previous_(std::exchange(t_started_program_watch, std::move(on_start))) {}

StartedProgramWatch::~StartedProgramWatch() { t_started_program_watch = std::move(previous_); }

StartedProgramWatch::Callback StartedProgramWatch::current() { return t_started_program_watch; }

namespace testing {
void set_parent_check_delay(std::chrono::milliseconds delay) {
  g_parent_check_delay_ms.store(static_cast<int>(std::clamp<long long>(delay.count(), 0, 60000)));
}
void reset_child_processes_ending() { g_children_ending.store(false); }
std::size_t tracked_child_count() {
  std::lock_guard lock(child_registry().mutex);
  return child_registry().pids.size();
}
}  // namespace testing

namespace {

struct GroupAndSession {
  pid_t group = -1;
  pid_t session = -1;
};

// Fields 5 and 6 of /proc/<pid>/stat.
std::optional<GroupAndSession> group_and_session(const std::string& pid_text) {
  std::ifstream in("/proc/" + pid_text + "/stat");
  std::string line;
  if (!in || !std::getline(in, line)) return std::nullopt;
  const auto close = line.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream fields(line.substr(close + 1));
  std::string state;
  long long parent = 0, group = 0, session = 0;
  if (!(fields >> state >> parent >> group >> session)) return std::nullopt;
  return GroupAndSession{static_cast<pid_t>(group), static_cast<pid_t>(session)};
}

}  // namespace

bool end_left_process_group(pid_t group, std::uint64_t leader_start_ticks, pid_t session) {
  if (group <= 1 || group == ::getpgrp()) return false;
  if (const auto started = process_start_ticks(group)) {
    if (*started != leader_start_ticks) return false;  // the id names a later process
    return ::kill(-group, SIGKILL) == 0;
  }
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const auto member = group_and_session(name);
    if (member && member->group == group && member->session == session) return ::kill(-group, SIGKILL) == 0;
  }
  return false;
}

pid_t start_detached(const std::vector<std::string>& argv, const std::optional<std::filesystem::path>& cwd,
                     const EnvChanges& env) {
  SpawnOptions options;
  options.argv = argv;
  options.cwd = cwd;
  options.env = env;
  options.new_session = true;
  return ChildProcess::spawn(options).detach();
}

}  // namespace corvane::platform
