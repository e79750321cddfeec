#pragma once
// A clean setting for AI tool tests: PATH holds only what the test puts there, the
// tool variables are unset and the temporary folder is the test's own.
#include <stdlib.h>

#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "support/fake_tool.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace corvane::test {

class AiToolEnv {
 public:
  AiToolEnv() {
    for (const char* name : {"CLAUDE_CMD", "CODEX_CMD", "CLAUDE_TIMEOUT_SECONDS", "CODEX_TIMEOUT_SECONDS",
                             "CODEX_PROPOSAL_MODEL"}) {
      env_.push_back(std::make_unique<ScopedEnv>(name, std::nullopt));
    }
    env_.push_back(std::make_unique<ScopedEnv>("PATH", empty_.path().string()));
    env_.push_back(std::make_unique<ScopedEnv>("TMPDIR", tmp_.path().string()));
  }
  ~AiToolEnv() {
    while (!env_.empty()) env_.pop_back();
  }
  AiToolEnv(const AiToolEnv&) = delete;
  AiToolEnv& operator=(const AiToolEnv&) = delete;

  // PATH becomes exactly the folders of these tools.
  void put_on_path(std::initializer_list<const FakeTool*> tools) {
    std::string path;
    for (const FakeTool* tool : tools) {
      if (!path.empty()) path += ':';
      path += tool->dir().string();
    }
    ::setenv("PATH", path.c_str(), 1);
  }

  const std::filesystem::path& tmp() const { return tmp_.path(); }

 private:
  TempDir empty_;
  TempDir tmp_;
  std::vector<std::unique_ptr<ScopedEnv>> env_;
};

}  // namespace corvane::test
