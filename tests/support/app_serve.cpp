/*
 * Launches the corvane binary as a child process with piped output and collects its first lines
 * before handing both to the test. Port 0 lets the system pick a free port, so servers can run
 * side by side.
 */
#include "support/app_serve.h"

#include <unistd.h>

#include <algorithm>

#include "support/run_program.h"

namespace corvane::test {

ServedApp start_app_serve(const std::filesystem::path& db, const std::filesystem::path& cwd, int lines,
                          const std::vector<std::string>& extra_args, platform::EnvChanges env) {
  platform::SpawnOptions options;
  options.argv = {corvane_binary().string(), "--db", db.string(), "app", "serve", "--port", "0", "--no-live-monitor",
                  "--no-short-worker", "--no-refresh-on-start", "--refresh-interval-minutes", "0"};
  options.argv.insert(options.argv.end(), extra_args.begin(), extra_args.end());
  options.cwd = cwd;
  env.emplace("LOCALAPPDATA", std::nullopt);
  options.env = std::move(env);
  options.stdout_mode = platform::StdioMode::pipe;
  options.stderr_mode = platform::StdioMode::pipe;
  ServedApp app{platform::ChildProcess::spawn(options), {}};
  char buffer[512];
  // Reads arrive in chunks, so the text may run past the requested line count. End of output or a
  // read error stops the wait early.
  while (std::count(app.lines.begin(), app.lines.end(), '\n') < lines) {
    const ssize_t got = ::read(app.process.stdout_fd(), buffer, sizeof buffer);
    if (got <= 0) break;
    app.lines.append(buffer, static_cast<std::size_t>(got));
  }
  return app;
}

}  // namespace corvane::test
