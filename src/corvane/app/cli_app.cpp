#include "corvane/app/cli_app.h"

#include <cerrno>
#include <cstring>
#include <limits>

#include "corvane/app/cli_args.h"
#include "corvane/dashboard/service.h"
#include "corvane/platform/error.h"
#include "corvane/platform/http_server.h"

namespace corvane::app {

int cmd_app_serve(const Args& args) {
  dashboard::ServiceOptions options;
  if (auto db = text_arg(args, "db"); db && !db->empty()) options.db_path = *db;
  options.host = text_arg(args, "host").value_or("127.0.0.1");
  const std::int64_t port = int_arg(args, "port", 8765);
  if (port < 0 || port > std::numeric_limits<std::uint16_t>::max()) {
    throw ValueError("port must be between 0 and 65535");
  }
  options.port = static_cast<std::uint16_t>(port);
  options.refresh_on_start = !flag_arg(args, "no_refresh_on_start");
  options.refresh_interval_minutes = int_arg(args, "refresh_interval_minutes", 360);
  options.live_monitor = !flag_arg(args, "no_live_monitor");
  options.short_worker = !flag_arg(args, "no_short_worker");
  options.live_chat = !flag_arg(args, "no_live_chat");
  options.live_sample_seconds = int_arg(args, "live_sample_seconds", 60);
  try {
    dashboard::serve(options);
  } catch (const platform::HttpServerBindError& e) {
    if (e.system_error() != std::strerror(EADDRINUSE)) throw;
    // Most often a dashboard started earlier still runs on that port.
    throw platform::HttpServerBindError(
        std::string(e.what()) +
            ". A dashboard may already run there: open it in the browser, stop it (Ctrl-C where it runs), or start "
            "this one with another --port",
        e.system_error());
  }
  return 0;
}

void register_app_commands(CommandParser& parser) {
  Command& app = parser.command("app");
  Command& serve = app.command("serve", "Serve the local dashboard web app");
  serve.arg("--host").default_value("127.0.0.1");
  serve.arg("--port").integer().default_value(8765);
  serve.arg("--refresh-interval-minutes")
      .integer()
      .default_value(360)
      .help("Automatically refresh daily sources while the app is running; 0 disables");
  serve.arg("--no-refresh-on-start").flag();
  serve.arg("--no-live-monitor").flag().help("Disable automatic Twitch live viewer/EventSub capture");
  serve.arg("--no-live-chat").flag().help("Keep viewer sampling but disable EventSub chat capture");
  serve.arg("--live-sample-seconds").integer().default_value(60);
  serve.arg("--no-short-worker")
      .flag()
      .help("Disable automatic selected-short rendering, publishing, and metric refresh");
  serve.handler(cmd_app_serve);
}

}  // namespace corvane::app
