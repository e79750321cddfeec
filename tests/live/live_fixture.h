#pragma once
// The setting of the live-capture tests: a fresh store with Twitch credentials and
// the own ids, a test clock, a transport that answers Helix, EventSub
// subscriptions and the comment viewer by path, and experiment hooks that record
// their calls.
#include <atomic>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "corvane/live/experiment_hooks.h"
#include "corvane/platform/http_client.h"
#include "twitch/auth_fixture.h"

namespace corvane::test {

// Answers by the path of the address; records every address asked.
class RoutingTransport : public platform::HttpTransport {
 public:
  platform::HttpResponse send(const platform::HttpRequest& request) override {
    std::lock_guard lock(mutex_);
    urls_.push_back(request.url);
    if (on_request) on_request(request);
    if (request.url.find("/eventsub/subscriptions") != std::string::npos) {
      return reply(202, {{"data", {{{"id", "sub-" + std::to_string(urls_.size())}}}}});
    }
    const std::size_t host_end = request.url.find('/', request.url.find("//") + 2);
    const std::string path = request.url.substr(host_end, request.url.find('?') - host_end);
    if (const auto route = routes.find(path); route != routes.end()) return route->second;
    if (request.url.find("/helix/streams") != std::string::npos) {
      ++stream_requests_;
      if (!streams.empty()) {
        platform::HttpResponse next = streams.front();
        if (streams.size() > 1) streams.pop_front();
        return next;
      }
      return reply(200, {{"data", nlohmann::json::array()}});
    }
    if (request.url.find("/api/health") != std::string::npos) {
      return reply(200, {{"ok", true}, {"service", "ombrel-comment-viewer"}, {"version", "1"}});
    }
    if (request.url.find("/api/recent") != std::string::npos) return recent;
    return reply(404, {{"error", "not found"}});
  }

  static platform::HttpResponse reply(int status, const nlohmann::json& body) {
    platform::HttpResponse response;
    response.status = status;
    response.body = body.dump();
    return response;
  }

  // A Helix live-stream record of the own channel.
  static nlohmann::json live_stream(const std::string& id = "s-1", int viewers = 12) {
    return {{"id", id},
            {"user_id", "42"},
            {"user_login", "owner"},
            {"user_name", "Owner"},
            {"game_id", "509658"},
            {"game_name", "Just Chatting"},
            {"title", "Morning talk"},
            {"viewer_count", viewers},
            {"started_at", "2025-12-31T23:00:00Z"},
            {"language", "ja"}};
  }
  void answer_live(const std::string& id = "s-1") {
    std::lock_guard lock(mutex_);
    streams = {reply(200, {{"data", {live_stream(id)}}})};
  }

  int stream_requests() const { return stream_requests_.load(); }
  std::vector<std::string> urls() const {
    std::lock_guard lock(mutex_);
    return urls_;
  }

  // The answers of "streams", used in order; the last one repeats.
  std::deque<platform::HttpResponse> streams;
  platform::HttpResponse recent = reply(200, {{"messages", nlohmann::json::array()}});
  std::function<void(const platform::HttpRequest&)> on_request;
  // Fixed answers by path ("/helix/channels"), before the defaults above.
  std::map<std::string, platform::HttpResponse> routes;

 private:
  mutable std::recursive_mutex mutex_;
  std::vector<std::string> urls_;
  std::atomic<int> stream_requests_{0};
};

// Installs experiment hooks for one test and records the calls made through them.
class RecordingHooks {
 public:
  RecordingHooks() : saved_(live::experiment_hooks()) {
    live::ExperimentHooks hooks;
    hooks.bind_single_active_experiment_to_stream = [this](store::Db&, const std::string& stream_id) {
      calls.push_back("bind_single:" + stream_id);
      return nlohmann::json{{"status", "unbound"}, {"reason", "no_single_unbound_experiment"}};
    };
    hooks.latest_active_experiment_id = [this](store::Db&) -> std::optional<std::string> {
      calls.push_back("latest");
      return latest;
    };
    hooks.bind_experiment_to_current_stream = [this](store::Db&, const std::string& proposal_id) {
      calls.push_back("bind_current:" + proposal_id);
      return nlohmann::json{{"status", "unbound"}};
    };
    hooks.finish_experiment = [this](store::Db&, const std::optional<std::string>& proposal_id,
                                      const std::optional<std::string>&, bool apply,
                                      const std::optional<std::string>& note) {
      calls.push_back(std::string(apply ? "finish_apply:" : "finish_preview:") + proposal_id.value_or("-") + ":" +
                      note.value_or("-"));
      nlohmann::json result = apply ? applied : (make_preview ? make_preview() : preview);
      result["proposal_id"] = proposal_id ? nlohmann::json(*proposal_id) : nlohmann::json();
      return result;
    };
    live::set_experiment_hooks(std::move(hooks));
  }
  ~RecordingHooks() { live::set_experiment_hooks(saved_); }
  RecordingHooks(const RecordingHooks&) = delete;
  RecordingHooks& operator=(const RecordingHooks&) = delete;

  std::optional<std::string> latest = "proposal_1";
  nlohmann::json preview = {{"status", "blocked"}, {"reason", "experiment_not_bound"}, {"stream_id", nullptr}};
  nlohmann::json applied = {{"status", "applied"}, {"reason", "bound_metric_ready_stream"}, {"outcome_id", "o-1"}};
  std::function<nlohmann::json()> make_preview;  // replaces `preview` when set
  std::vector<std::string> calls;

 private:
  live::ExperimentHooks saved_;
};

class LiveTest : public TwitchAuthTest {
 protected:
  LiveTest() {
    save_login("at-1");
    set("TWITCH_BROADCASTER_ID", "42");
    set("TWITCH_USER_ID", "7");
  }

  // A capture run row as another process would have left it.
  void insert_run(const std::string& id, const std::string& heartbeat_at, std::optional<std::int64_t> owner_pid,
                  const std::string& raw_json = R"({"sample_seconds":60})",
                  std::optional<std::string> stream_id = std::nullopt,
                  std::optional<std::string> stop_reason = std::nullopt) {
    db.execute(
        "INSERT INTO live_capture_runs (id, stream_id, started_at, heartbeat_at, owner_pid, source_name, raw_json, "
        "stop_reason) VALUES (?, ?, ?, ?, ?, 'twitch_live_monitor', ?, ?)",
        {id, stream_id, heartbeat_at, heartbeat_at, owner_pid, raw_json, stop_reason});
    db.commit();
  }

  // "2026-01-01T00:00:00+00:00" minus `seconds`.
  static std::string before_epoch(int seconds) {
    const std::int64_t t = kAuthTestEpochMicros / 1000000 - seconds;
    char text[32];
    const std::time_t value = static_cast<std::time_t>(t);
    std::tm parts{};
    gmtime_r(&value, &parts);
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S+00:00", &parts);
    return text;
  }

  nlohmann::json run_row(const std::string& id) {
    auto row = db.query_one("SELECT * FROM live_capture_runs WHERE id = ?", {id});
    return row ? row->to_json() : nlohmann::json();
  }

  RoutingTransport transport;
};

// A process id that is never alive (above every kernel's pid limit).
inline constexpr std::int64_t kDeadPid = 2000000000;

}  // namespace corvane::test
