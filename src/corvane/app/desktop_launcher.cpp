#include "corvane/app/desktop_launcher.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <thread>

#include <nlohmann/json.hpp>

#include "corvane/app/cli.h"
#include "corvane/app/cli_args.h"
#include "corvane/app/cli_parser.h"
#include "corvane/platform/browser.h"
#include "corvane/platform/clock.h"
#include "corvane/platform/error.h"
#include "corvane/platform/http_client.h"
#include "corvane/platform/interrupt.h"
#include "corvane/platform/named_event.h"
#include "corvane/platform/process_liveness.h"
#include "corvane/platform/threads.h"

namespace corvane::app {
namespace {

std::filesystem::path expand_home(const std::string& text) {
  if (text == "~" || text.rfind("~/", 0) == 0) {
    const char* home = std::getenv("HOME");
    if (home != nullptr && *home != '\0') return std::filesystem::path(home) / text.substr(text.size() > 1 ? 2 : 1);
  }
  return text;
}

CommandParser launcher_parser() {
  CommandParser parser("Corvane", "Start the Corvane desktop dashboard");
  Command& root = parser.root();
  root.arg("--data-dir").path();
  root.arg("--port").integer().default_value(static_cast<int>(DEFAULT_PORT));
  root.arg("--shutdown").flag();
  root.arg("--wait-seconds").number().default_value(30.0);
  root.arg("--no-browser").flag();
  root.arg("--no-live-monitor").flag();
  root.arg("--no-short-worker").flag();
  return parser;
}

// From here on everything the process prints goes to the log, a line at a time.
void log_to(const std::filesystem::path& file) {
  const int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) throw Error("cannot open " + file.string());
  std::cout.flush();
  std::cerr.flush();
  std::fflush(stdout);
  std::fflush(stderr);
  ::dup2(fd, STDOUT_FILENO);
  ::dup2(fd, STDERR_FILENO);
  ::close(fd);
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  std::setvbuf(stderr, nullptr, _IOLBF, 0);
}

}  // namespace

namespace {

// Where the running instance tells a later launcher about itself: beside the
// named event, in the user's private runtime folder.
std::filesystem::path instance_record_path() { return platform::named_event_folder() / "corvane-desktop.json"; }

void write_instance_record(std::uint16_t port, const std::filesystem::path& data_dir) {
  try {
    const nlohmann::json record = {{"pid", static_cast<long long>(::getpid())},
                                   {"port", port},
                                   {"url", service_url(port)},
                                   {"data_dir", data_dir.string()}};
    const std::filesystem::path path = instance_record_path();
    const std::filesystem::path part = path.string() + ".part";
    {
      std::ofstream out(part, std::ios::binary | std::ios::trunc);
      out << record.dump() << "\n";
    }
    std::filesystem::rename(part, path);
  } catch (const std::exception&) {
    // Only a later launcher's message is poorer without it.
  }
}

// Removed on the way out, unless a later instance has written its own meanwhile.
void remove_instance_record() {
  try {
    nlohmann::json record;
    {
      std::ifstream in(instance_record_path(), std::ios::binary);
      record = nlohmann::json::parse(in);
    }
    if (record.value("pid", 0LL) == static_cast<long long>(::getpid())) {
      std::filesystem::remove(instance_record_path());
    }
  } catch (const std::exception&) {
  }
}

}  // namespace

std::string running_instance_text(std::uint16_t port) {
  std::string text = "Corvane is already running";
  try {
    std::ifstream in(instance_record_path(), std::ios::binary);
    const nlohmann::json record = nlohmann::json::parse(in);
    const auto pid = record.value("pid", 0LL);
    if (pid > 0 && platform::process_is_alive(pid)) {
      text += " (process " + std::to_string(pid) + ") at " + record.value("url", std::string()) +
              " with the data folder " + record.value("data_dir", std::string());
    }
  } catch (const std::exception&) {
    // No record yet: the other instance is still starting.
  }
  text += "; this launcher (port " + std::to_string(port) + ") exits without starting a second one. Open the "
          "running dashboard, or stop it with corvane-desktop --shutdown.";
  return text;
}

std::filesystem::path default_data_dir(const std::optional<std::string>& given) {
  std::string chosen;
  if (given && !given->empty()) {
    chosen = *given;
  } else if (const char* env = std::getenv(std::string(APP_DATA_ENV).c_str()); env != nullptr && *env != '\0') {
    chosen = env;
  } else if (const char* data_home = std::getenv("XDG_DATA_HOME");
             data_home != nullptr && std::filesystem::path(data_home).is_absolute()) {
    // The desktop's own place for a user's application data; a relative value is
    // to be ignored, as the convention says.
    chosen = (std::filesystem::path(data_home) / LINUX_DATA_DIR_NAME).string();
  } else if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') {
    chosen = (std::filesystem::path(home) / ".local" / "share" / LINUX_DATA_DIR_NAME).string();
  } else {
    throw Error("HOME is unavailable; the desktop data directory cannot be resolved.");
  }
  return std::filesystem::absolute(expand_home(chosen));
}

std::string service_url(std::uint16_t port, std::string_view path) {
  std::string url = "http://127.0.0.1:";
  url += std::to_string(port);
  url += path;
  return url;
}

bool probe_service(std::uint16_t port, double timeout_seconds) {
  try {
    platform::CurlTransport http;
    platform::HttpRequest request;
    request.url = service_url(port, "/health");
    request.timeout_seconds = timeout_seconds;
    request.follow_redirects = false;
    const platform::HttpResponse response = http.send(request);
    const nlohmann::json body = nlohmann::json::parse(response.body);
    return body.is_object() && body.contains("service") && body["service"] == "corvane";
  } catch (...) {
    return false;
  }
}

bool request_shutdown(double wait_seconds) {
  using platform::NamedEventOpen;
  NamedEventOpen state = platform::signal_named_event(SHUTDOWN_EVENT_NAME);
  const double deadline = platform::monotonic_seconds() + std::max(0.0, wait_seconds);
  // Signalled: wait until the instance has let go of the event.
  while (state == NamedEventOpen::opened) {
    if (platform::monotonic_seconds() >= deadline) return false;
    state = platform::probe_named_event(SHUTDOWN_EVENT_NAME);
    if (state == NamedEventOpen::opened) platform::sleep_seconds(0.1);
  }
  return state == NamedEventOpen::not_found;
}

std::vector<std::string> serve_arguments(std::uint16_t port, bool no_live_monitor, bool no_short_worker) {
  std::vector<std::string> args = {"app", "serve", "--host", "127.0.0.1", "--port", std::to_string(port)};
  if (no_live_monitor) args.emplace_back("--no-live-monitor");
  if (no_short_worker) args.emplace_back("--no-short-worker");
  return args;
}

int desktop_main(const std::vector<std::string>& args) {
  const CommandParser parser = launcher_parser();
  const ParseResult parsed = parser.parse(args, std::cout, std::cerr);
  if (parsed.exit_code) return *parsed.exit_code;
  const Args& options = parsed.values;
  if (flag_arg(options, "shutdown")) {
    const auto found = options.find("wait_seconds");
    const double wait = found != options.end() && found->is_number() ? found->get<double>() : 30.0;
    return request_shutdown(wait) ? 0 : 1;
  }

  std::filesystem::path data_dir;
  try {
    data_dir = default_data_dir(text_arg(options, "data_dir"));
    std::filesystem::create_directories(data_dir);
    std::filesystem::create_directories(data_dir / "logs");
    log_to(data_dir / "logs" / "desktop.log");
  } catch (const std::exception& e) {
    std::cerr << "error: " << e.what() << "\n";
    return 1;
  }

  std::unique_ptr<platform::NamedEvent> event;
  try {
    const std::int64_t port_value = int_arg(options, "port", DEFAULT_PORT);
    if (port_value < 1 || port_value > 65535) throw ValueError("port must be between 1 and 65535");
    const auto port = static_cast<std::uint16_t>(port_value);
    const bool open_browser = !flag_arg(options, "no_browser");

    if (probe_service(port)) {
      if (open_browser) platform::open_in_browser(service_url(port));
      return 0;
    }
    platform::NamedEvent::Created created = platform::NamedEvent::create(SHUTDOWN_EVENT_NAME);
    if (created.already_existed) {
      std::cerr << running_instance_text(port) << "\n";
      return 1;
    }
    event = std::move(created.event);
    write_instance_record(port, data_dir);

    platform::install_interrupt_handler();
    platform::note_detached_threads();
    std::thread([holder = event.get()] {
      platform::set_current_thread_name("shutdown-listener");
      holder->wait();
      platform::request_interrupt();
    }).detach();

    std::filesystem::current_path(data_dir);
    if (open_browser) {
      std::thread([port] {
        platform::set_current_thread_name("browser-opener");
        for (int attempt = 0; attempt < 120; ++attempt) {
          if (probe_service(port)) {
            platform::open_in_browser(service_url(port));
            return;
          }
          platform::sleep_seconds(0.5);
        }
      }).detach();
    }

    const int code = main(serve_arguments(port, flag_arg(options, "no_live_monitor"),
                                          flag_arg(options, "no_short_worker")));
    // The listener may still wait on the event: only the hold ends here, the rest
    // goes with the process.
    remove_instance_record();
    event->release_hold();
    (void)event.release();
    std::fflush(stdout);
    return code;
  } catch (const std::exception& e) {
    std::cerr << "error: " << e.what() << "\n";
    if (event) event->release_hold();
    (void)event.release();
    return 1;
  }
}

}  // namespace corvane::app
