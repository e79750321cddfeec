// The kept "/health" answer against the document built afresh, while the store,
// the in-process statuses, the clock and the capture owner change under it.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

#include "corvane/dashboard/daily_refresh.h"
#include "corvane/dashboard/service.h"
#include "corvane/live/capture_lease.h"
#include "corvane/shorts/short_worker.h"
#include "corvane/store/timeutil.h"
#include "support/fresh_store.h"

namespace corvane::dashboard {
namespace {

using nlohmann::json;

class KeptHealthTest : public ::testing::Test {
 protected:
  test::FreshStore store;
  ServiceOperations ops = default_service_operations();
  ServiceContext context;

  void SetUp() override {
    store.db().commit();
    context.db_path = store.path();
    context.runs_short_worker = true;
    context.operations = &ops;
  }
  void TearDown() override {
    drop_kept_health_answer();
    shorts::testing::reset_worker_status();
    update_daily_refresh_status(true, nullptr);
    update_ombrel_backup_status({{"status", "not_checked"}, {"available", nullptr}, {"app_version", nullptr},
                                 {"checked_at", nullptr}, {"error", nullptr}});
  }

  // "" when the served answer equals one built afresh just before or just after
  // it (an age may tick in between), else both.
  std::string mismatch() {
    store::Db reader = store.connect(true);
    const HealthAnswer before = built_health_answer(reader, context);
    platform::HttpServerRequest request;
    request.method = "GET";
    request.target = request.path = "/health";
    const platform::HttpServerResponse served = health_response(request, context);
    const HealthAnswer after = built_health_answer(reader, context);
    for (const HealthAnswer* built : {&before, &after}) {
      if (served.body == built->body && served.status == built->status) return "";
    }
    return "served " + std::to_string(served.status) + " " + served.body + "\nbuilt " + std::to_string(after.status) +
           " " + after.body;
  }
  // Asked twice: the second answer comes from what the first kept.
  void expect_fresh(const std::string& step) {
    for (int i = 0; i < 2; ++i) EXPECT_EQ(mismatch(), "") << step;
  }
  void insert_run(const std::string& heartbeat_at, long long owner_pid) {
    store.db().execute("UPDATE live_capture_runs SET ended_at = 'x'");
    store.db().execute(
        "INSERT INTO live_capture_runs (id, started_at, heartbeat_at, owner_pid, viewer_sample_count, "
        "chat_capture_enabled, eventsub_connected, source_name, raw_json) "
        "VALUES (?, ?, ?, ?, 0, 0, 0, 'test', '{\"sample_seconds\": 60}')",
        {"run-" + std::to_string(owner_pid) + heartbeat_at, heartbeat_at, heartbeat_at, owner_pid});
    store.db().commit();
  }
};

TEST_F(KeptHealthTest, KeptAnswerFollowsEveryInput) {
  expect_fresh("new store");

  live::claim_live_capture_run(store.db(), false, false, 60);
  expect_fresh("capture claimed by this process");

  update_daily_refresh_status(false, {{"status", "running"}, {"current_stage", "channel_info"}});
  expect_fresh("refresh running");
  update_ombrel_backup_status({{"status", "available"}, {"error", "none"}});
  expect_fresh("comment viewer checked");

  std::string during_stage;
  shorts::WorkerShutdown shutdown{[] { return false; }, [](double) { return false; }};
  shorts::run_with_heartbeat([&] { during_stage = mismatch(); return json::object(); }, shutdown, "render");
  EXPECT_EQ(during_stage, "") << "worker stage";
  expect_fresh("worker stage over");

  // The owner of the open run goes away without any change to the store.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::pause();
    ::_exit(0);
  }
  insert_run(store::utc_iso(store::now_utc()), child);
  const std::string alive_owner = mismatch();
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  EXPECT_EQ(alive_owner, "") << "owner alive";
  expect_fresh("owner gone");

  // An age shown in whole seconds ticks over while nothing else changes.
  insert_run(store::isoformat(store::add_seconds(store::now_utc(), -0.9)), ::getpid());
  expect_fresh("heartbeat under a second old");
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  expect_fresh("heartbeat a second old");
}

platform::HttpServerResponse served_health(const ServiceContext& context) {
  platform::HttpServerRequest request;
  request.method = "GET";
  request.target = request.path = "/health";
  return health_response(request, context);
}

// The store file moved, deleted or replaced under the service: the kept connection
// would answer from the old file for ever; the error document says it cannot.
TEST_F(KeptHealthTest, AStoreFileMovedAwayGivesTheErrorDocument) {
  namespace fs = std::filesystem;
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> change;
  };
  const std::vector<Case> cases = {
      {"renamed", [](const fs::path& path) { fs::rename(path, path.string() + ".moved"); }},
      {"deleted", [](const fs::path& path) { fs::remove(path); }},
      {"replaced",
       [](const fs::path& path) {
         fs::rename(path, path.string() + ".moved");
         fs::copy_file(path.string() + ".moved", path);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::FreshStore fresh;
    fresh.db().commit();
    ServiceContext here = context;
    here.db_path = fresh.path();
    here.runs_short_worker = false;
    live::claim_live_capture_run(fresh.db(), false, false, 60);
    ASSERT_EQ(served_health(here).status, 200);
    c.change(fresh.path());
    const platform::HttpServerResponse answer = served_health(here);
    EXPECT_EQ(answer.status, 503);
    EXPECT_EQ(json::parse(answer.body)["acquisition_status"], "error") << answer.body;
    drop_kept_health_answer();
  }
}

// A service told not to run the live monitor reports it as "disabled", which does
// not make the service unhealthy; the short worker it runs still counts.
TEST(HealthPayload, AMonitorTheServiceDoesNotRunIsNoFailure) {
  const json disabled = {{"status", "disabled"}};
  const auto payload = health_payload(disabled, nullptr, nullptr, nullptr);
  EXPECT_EQ(payload["ok"], true);
  EXPECT_EQ(payload["acquisition_status"], "disabled");
  EXPECT_EQ(payload["acquisition_owner_matches"], true);
  EXPECT_EQ(health_payload(disabled, {{"healthy", false}, {"status", "stalled"}}, nullptr, nullptr)["ok"], false);
  // A service that runs the monitor is unhealthy while nothing of its own captures.
  EXPECT_EQ(health_payload({{"status", "stopped"}}, nullptr, nullptr, nullptr)["ok"], false);
}

}  // namespace
}  // namespace corvane::dashboard
