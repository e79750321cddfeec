#pragma once
// The outside AI command-line tools (`claude`, `codex`): finding them, their
// argument lists and time limits, and one run of a tool with the prompt on
// standard input under the process-wide lock.
#include <sys/types.h>

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corvane/platform/error.h"

namespace corvane::strategy {

// A failure of an AI tool run or of its reply (not found, non-zero exit, time-out,
// a reply without proposals).
class AiProviderError : public Error {
 public:
  using Error::Error;
};

inline constexpr const char* CLAUDE_PROVIDER_BUSY_MESSAGE = "Claude CLI is already processing another app task.";

// The process lock could not be taken in time; nothing was started. The text is the
// same for Codex and caption runs.
class ClaudeProviderBusyError : public AiProviderError {
 public:
  ClaudeProviderBusyError() : AiProviderError(CLAUDE_PROVIDER_BUSY_MESSAGE) {}
};

inline constexpr int DEFAULT_AI_TIMEOUT_SECONDS = 240;
inline constexpr int MIN_AI_TIMEOUT_SECONDS = 30;
inline constexpr int MAX_AI_TIMEOUT_SECONDS = 900;
inline constexpr const char* CODEX_WORK_FOLDER_NAME = "corvane-codex-provider";
inline constexpr const char* DEFAULT_CODEX_MODEL = "gpt-5.6-sol";

// The one lock of this process that every AI tool run holds (CLAUDE_PROCESS_LOCK).
// Waits poll the program clock, so a test clock drives them.
class AiProcessLock {
 public:
  // Takes the lock, waiting at most `wait_seconds`; false when it stayed taken.
  bool try_lock_for(double wait_seconds);
  void unlock();

 private:
  std::mutex mutex_;
  bool held_ = false;
};

AiProcessLock& claude_process_lock();

// The command of the tool: CLAUDE_CMD (CODEX_CMD) when set and not empty, taken
// unchanged; else the program found on PATH (answers cached per minute of the
// monotonic clock and PATH value); else nothing.
std::optional<std::string> find_claude_command();
std::optional<std::string> find_codex_command();

std::vector<std::string> claude_print_command(const std::string& command);
// The work folder (default "corvane-codex-provider" in the temporary folder) is
// created when missing. Model: the given one trimmed, else CODEX_PROPOSAL_MODEL
// trimmed when set and not empty, else the default; an empty model passes none.
std::vector<std::string> codex_exec_command(const std::string& command,
                                            const std::optional<std::filesystem::path>& work_folder = std::nullopt,
                                            const std::optional<std::string>& model = std::nullopt);

// CLAUDE_TIMEOUT_SECONDS / CODEX_TIMEOUT_SECONDS as a whole number (240 when unset
// or not an integer), clamped to 30..900.
int claude_timeout_seconds();
int codex_timeout_seconds();

struct ToolRunResult {
  std::vector<std::string> args;
  int returncode = 0;  // the exit status, or -N after signal N
  std::string stdout_text;
  std::string stderr_text;
};

// Runs the tool with `input` on standard input under the process lock (waiting at
// most max(0.1, min(3, timeout)) seconds, else ClaudeProviderBusyError). Outputs
// are UTF-8 text (bad bytes replaced, line ends as "\n"). On time-out the tool's
// whole process group is killed and AiProviderError "{label} timed out after
// {timeout} seconds." is thrown. A program that cannot start throws
// platform::ProcessStartError.
ToolRunResult run_text_command_with_timeout(const std::vector<std::string>& args, std::string_view input,
                                            double timeout_seconds, std::string_view label);

// Kills the process and, when it leads a process group of its own (as every tool
// run does), that whole group.
void kill_process_tree(pid_t pid);

}  // namespace corvane::strategy
