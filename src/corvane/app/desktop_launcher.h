#pragma once
// The desktop launcher: one running instance per user. It resolves the data
// folder, logs there, reuses a dashboard that already answers, and otherwise
// claims the named shutdown event and runs `app serve` in this process with the
// data folder as working folder, opening the dashboard once it answers.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::app {

inline constexpr std::string_view APP_DATA_DIR_NAME = "Corvane";
// The data folder's name under the Linux desktop's data folder.
inline constexpr std::string_view LINUX_DATA_DIR_NAME = "corvane";
inline constexpr std::string_view APP_DATA_ENV = "CORVANE_HOME";
inline constexpr std::uint16_t DEFAULT_PORT = 8765;
inline constexpr std::string_view SHUTDOWN_EVENT_NAME =
    "Local\\D086EEC9-DB7B-48C8-9848-78B629E0D511-Corvane-Shutdown";

// `--data-dir`, else CORVANE_HOME, else "corvane" under $XDG_DATA_HOME (when it is
// an absolute path), else ~/.local/share/corvane; "~" expanded and made absolute.
// Throws Error when none can be resolved.
std::filesystem::path default_data_dir(const std::optional<std::string>& given = std::nullopt);
// The line a launcher writes to its log when another instance holds the event:
// which process, at which address, with which data folder, when it can tell.
std::string running_instance_text(std::uint16_t port);
std::string service_url(std::uint16_t port, std::string_view path = "/");
// Whether our dashboard answers "/health" on the port (any status).
bool probe_service(std::uint16_t port, double timeout_seconds = 1.0);
// Signals the running instance and waits until it is gone.
bool request_shutdown(double wait_seconds);
// The command line the instance runs.
std::vector<std::string> serve_arguments(std::uint16_t port, bool no_live_monitor, bool no_short_worker);

int desktop_main(const std::vector<std::string>& args);

}  // namespace corvane::app
