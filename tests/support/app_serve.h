#pragma once
// `corvane app serve` started as a user starts it, with its own store, its loops
// that reach outside off (live monitor, short worker, refreshes), and the first
// lines of its standard output read.
#include <filesystem>
#include <string>
#include <vector>

#include "corvane/platform/process.h"

namespace corvane::test {

struct ServedApp {
  platform::ChildProcess process;
  std::string lines;  // the start-up lines read, fewer when it ended first
};

// `extra_args` follow the defaults (a later "--port" or "--host" wins); `env` is
// added to the test's environment with LOCALAPPDATA unset.
ServedApp start_app_serve(const std::filesystem::path& db, const std::filesystem::path& cwd, int lines,
                          const std::vector<std::string>& extra_args = {}, platform::EnvChanges env = {});

}  // namespace corvane::test
