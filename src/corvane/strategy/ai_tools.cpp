#include "corvane/strategy/ai_tools.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <chrono>
#include <cstdlib>
#include <deque>
#include <limits>

#include <fmt/format.h>

#include "corvane/platform/clock.h"
#include "corvane/platform/process.h"
#include "corvane/platform/unicode.h"

namespace corvane::strategy {
namespace {

std::optional<std::string> env_value(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

// Commands run through the command interpreter where there is one; a POSIX system
// runs such a file as any other program.
bool needs_command_interpreter([[maybe_unused]] const std::string& command) {
#ifdef _WIN32
  const std::string lowered = platform::lower(command);
  return lowered.ends_with(".cmd") || lowered.ends_with(".bat");
#else
  return false;
#endif
}

std::vector<std::string> with_interpreter(const std::string& command) {
  if (needs_command_interpreter(command)) return {"cmd.exe", "/c", command};
  return {command};
}

// The PATH look-up of one tool, remembered for the current minute so a tool
// installed while the program runs is found soon without a search on every call.
class LookupCache {
 public:
  std::optional<std::string> find(const std::string& name) {
    const auto minute = static_cast<long long>(platform::monotonic_seconds() / 60.0);
    const std::optional<std::string> path = env_value("PATH");
    std::lock_guard lock(mutex_);
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
      if (it->minute == minute && it->path == path) {
        Entry hit = *it;
        entries_.erase(it);
        entries_.push_front(hit);
        return hit.found;
      }
    }
    std::optional<std::string> found;
    if (auto program = platform::find_program(name, path ? std::optional<std::string_view>(*path) : std::nullopt)) {
      found = program->string();
    }
    entries_.push_front({minute, path, found});
    if (entries_.size() > kMaxEntries) entries_.pop_back();
    return found;
  }

 private:
  static constexpr std::size_t kMaxEntries = 8;
  struct Entry {
    long long minute;
    std::optional<std::string> path;
    std::optional<std::string> found;
  };
  std::mutex mutex_;
  std::deque<Entry> entries_;
};

std::optional<std::string> find_tool(const char* env_name, const std::string& name, LookupCache& cache) {
  if (auto command = env_value(env_name); command && !command->empty()) return command;
  return cache.find(name);
}

// int() of a setting: blanks around, an optional sign, digits with single "_"
// between them. Values too large for an int saturate (they are clamped anyway).
std::optional<long long> parse_whole_number(std::string_view text) {
  text = platform::strip(text);
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty() || text.front() == '_' || text.back() == '_') return std::nullopt;
  long long value = 0;
  char previous = 0;
  for (const char c : text) {
    if (c == '_') {
      if (previous == '_') return std::nullopt;
    } else if (c >= '0' && c <= '9') {
      if (value < std::numeric_limits<long long>::max() / 10) value = value * 10 + (c - '0');
    } else {
      return std::nullopt;
    }
    previous = c;
  }
  return negative ? -value : value;
}

int timeout_from_env(const char* env_name) {
  long long seconds = DEFAULT_AI_TIMEOUT_SECONDS;
  if (auto text = env_value(env_name)) {
    if (auto parsed = parse_whole_number(*text)) seconds = *parsed;
  }
  return static_cast<int>(std::clamp<long long>(seconds, MIN_AI_TIMEOUT_SECONDS, MAX_AI_TIMEOUT_SECONDS));
}

// The default work folder sits in a temporary folder that other users may share,
// so it must be ours alone: a planted folder or link could feed the tool files.
void ensure_private_folder(const std::filesystem::path& folder) {
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
    throw AiProviderError(fmt::format("Cannot create the Codex work folder {}.", folder.string()));
  }
  struct stat st {};
  if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() ||
      (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    throw AiProviderError(fmt::format("The Codex work folder {} is not a private folder of this user.",
                                      folder.string()));
  }
}

// Text mode: UTF-8 with bad bytes replaced, and "\r\n" or a lone "\r" read as "\n".
std::string as_text(std::string_view raw) {
  std::string text = platform::repair_utf8(raw);
  if (text.find('\r') == std::string::npos) return text;
  return platform::unify_line_ends(text);
}

}  // namespace

bool AiProcessLock::try_lock_for(double wait_seconds) {
  const double deadline = platform::monotonic_seconds() + wait_seconds;
  std::unique_lock lock(mutex_);
  for (;;) {
    if (!held_) {
      held_ = true;
      return true;
    }
    const double remaining = deadline - platform::monotonic_seconds();
    if (remaining <= 0) return false;
    lock.unlock();
    const auto slice = std::chrono::microseconds(
        std::max<std::int64_t>(1, static_cast<std::int64_t>(std::min(remaining, 0.01) * 1e6)));
    platform::sleep_for(slice);
    lock.lock();
  }
}

void AiProcessLock::unlock() {
  std::lock_guard lock(mutex_);
  held_ = false;
}

AiProcessLock& claude_process_lock() {
  static AiProcessLock lock;
  return lock;
}

std::optional<std::string> find_claude_command() {
  static LookupCache cache;
  return find_tool("CLAUDE_CMD", "claude", cache);
}

std::optional<std::string> find_codex_command() {
  static LookupCache cache;
  return find_tool("CODEX_CMD", "codex", cache);
}

std::vector<std::string> claude_print_command(const std::string& command) {
  std::vector<std::string> args = with_interpreter(command);
  args.insert(args.end(), {"-p", "--input-format", "text", "--output-format", "text", "--no-session-persistence",
                           "--tools", "", "--disable-slash-commands", "--no-chrome", "--setting-sources",
                           "project,local"});
  return args;
}

std::vector<std::string> codex_exec_command(const std::string& command,
                                            const std::optional<std::filesystem::path>& work_folder,
                                            const std::optional<std::string>& model) {
  std::filesystem::path folder;
  if (work_folder) {
    folder = *work_folder;
    std::filesystem::create_directories(folder);
  } else {
    folder = std::filesystem::temp_directory_path() / CODEX_WORK_FOLDER_NAME;
    ensure_private_folder(folder);
  }

  std::string chosen_model = DEFAULT_CODEX_MODEL;
  if (model) {
    chosen_model = std::string(platform::strip(*model));
  } else if (auto configured = env_value("CODEX_PROPOSAL_MODEL"); configured && !configured->empty()) {
    chosen_model = std::string(platform::strip(*configured));
  }

  std::vector<std::string> args = with_interpreter(command);
  args.insert(args.end(), {"exec", "-", "--ephemeral", "--sandbox", "read-only", "--skip-git-repo-check",
                           "--ignore-user-config", "--ignore-rules", "--disable", "apps", "--disable", "plugins",
                           "--disable", "browser_use", "--disable", "computer_use", "--disable", "multi_agent",
                           "--disable", "goals", "--color", "never", "-C", folder.string()});
  if (!chosen_model.empty()) args.insert(args.end(), {"--model", chosen_model});
  return args;
}

int claude_timeout_seconds() { return timeout_from_env("CLAUDE_TIMEOUT_SECONDS"); }
int codex_timeout_seconds() { return timeout_from_env("CODEX_TIMEOUT_SECONDS"); }

ToolRunResult run_text_command_with_timeout(const std::vector<std::string>& args, std::string_view input,
                                            double timeout_seconds, std::string_view label) {
  AiProcessLock& lock = claude_process_lock();
  if (!lock.try_lock_for(std::max(0.1, std::min(3.0, timeout_seconds)))) throw ClaudeProviderBusyError();
  struct Release {
    AiProcessLock& lock;
    ~Release() { lock.unlock(); }
  } release{lock};

  platform::RunOptions options;
  options.argv = args;
  options.input = std::string(input);
  options.timeout_seconds = timeout_seconds;
  options.kill_scope = platform::KillScope::group;  // the tool's helpers go with it
  options.output_grace_seconds = 5.0;
  const platform::RunResult result = platform::run_process(options);
  if (result.timed_out) {
    throw AiProviderError(fmt::format("{} timed out after {} seconds.", label, timeout_seconds));
  }
  return {args, result.exit_code, as_text(result.stdout_text), as_text(result.stderr_text)};
}

void kill_process_tree(pid_t pid) {
  if (pid <= 0) return;
  if (::getpgid(pid) == pid && pid != ::getpgrp()) ::killpg(pid, SIGKILL);
  ::kill(pid, SIGKILL);
}

}  // namespace corvane::strategy
