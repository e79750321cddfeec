#include "corvane/app/cli_session.h"

#include <iostream>
#include <cstdint>
#include <optional>
#include <string>

#include "corvane/app/cli_store.h"
#include "corvane/platform/error.h"
#include "corvane/signals/chat_import.h"
#include "corvane/store/json.h"
#include "corvane/store/timeutil.h"
#include "corvane/strategy/outcomes.h"
#include "corvane/twitch/streams.h"

namespace corvane::app {
namespace {

// A text as it is, null as the empty text, anything else as its JSON text.
std::string shown(const nlohmann::json& value) {
  if (value.is_null()) return {};
  if (value.is_string()) return value.get<std::string>();
  return store::json_dumps(value);
}

// A number with its fraction (12.0, 0.5), as the seconds of a start difference read.
std::string decimal(const nlohmann::json& value) {
  if (value.is_number()) return store::json_dumps(nlohmann::json(value.get<double>()));
  return shown(value);
}

const char* mode_of(bool apply) { return apply ? "apply" : "dry-run"; }

// Start times are stored in the store's own UTC form, so the newest-stream pick,
// which orders the texts, sees them in time order.
std::string check_date_time(const std::string& word) {
  return store::parse_datetime(word) ? std::string()
                                     : "not a date and time (such as 2024-05-02T20:00:00+09:00)";
}

}  // namespace

// An integer option as given, or nothing.
std::optional<std::int64_t> optional_integer(const Args& args, const char* key) {
  const auto it = args.find(key);
  if (it == args.end() || !it->is_number_integer()) return std::nullopt;
  return it->get<std::int64_t>();
}

std::optional<std::string> optional_text(const Args& args, const char* key) {
  const auto it = args.find(key);
  if (it == args.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

int cmd_session_create(const Args& args) {
  store::Db db = open_db(args);
  std::optional<std::string> started_at = optional_text(args, "started_at");
  if (started_at) started_at = store::to_utc_iso(*started_at);
  const std::string id = strategy::create_stream(db, args.at("title").get<std::string>(), optional_text(args, "category"),
                                                 started_at, std::nullopt);
  std::cout << "stream created: " << id << "\n";
  return 0;
}

int cmd_session_metric(const Args& args) {
  store::Db db = open_db(args);
  std::optional<std::string> stream_id = optional_text(args, "stream_id");
  if (!stream_id) stream_id = strategy::latest_stream_id(db);
  if (!stream_id) throw corvane::ValueError("No stream id provided and no stream exists.");
  require_stream(db, *stream_id);
  const std::string id =
      strategy::add_stream_metric(db, *stream_id, optional_integer(args, "viewer_count"),
                                  optional_integer(args, "chat_count"), optional_integer(args, "unique_chatters"));
  std::cout << "metric recorded: " << id << "\n";
  return 0;
}

int cmd_session_link_chat(const Args& args) {
  const bool apply = args.value("apply", false);
  signals::ChatLinkOptions options;
  options.dry_run = !apply;
  options.grace_seconds = static_cast<double>(args.value("grace_seconds", std::int64_t{300}));
  options.open_window_hours = args.value("open_window_hours", 18.0);
  options.limit = args.value("limit", std::int64_t{5000});
  store::Db db = open_db_unless_reading(args, apply);
  const nlohmann::json result = signals::link_chat_messages_to_sessions(db, options);
  std::cout << "chat link " << mode_of(apply) << ": checked=" << shown(result["checked"])
            << " linkable=" << shown(result["linkable"]) << " linked=" << shown(result["linked"])
            << " unmatched=" << shown(result["unmatched"]) << " ambiguous=" << shown(result["ambiguous"])
            << " invalid_time=" << shown(result["invalid_time"]) << "\n";
  const nlohmann::json& candidates = result["candidates"];
  const std::size_t count = candidates.is_array() ? candidates.size() : 0;
  for (std::size_t i = 0; i < count && i < LINK_CHAT_SHOWN_CANDIDATES; ++i) {
    const nlohmann::json& c = candidates[i];
    std::cout << "candidate chat=" << shown(c.value("chat_message_id", nlohmann::json()))
              << " stream=" << shown(c.value("stream_id", nlohmann::json()))
              << " title=" << shown(c.value("title", nlohmann::json()))
              << " sent_at=" << shown(c.value("sent_at", nlohmann::json())) << "\n";
  }
  if (count > LINK_CHAT_SHOWN_CANDIDATES) {
    std::cout << "... " << count - LINK_CHAT_SHOWN_CANDIDATES << " more candidate(s)\n";
  }
  return 0;
}

int cmd_session_reconcile(const Args& args) {
  const bool apply = args.value("apply", false);
  store::Db db = open_db_unless_reading(args, apply);
  const nlohmann::json actions = twitch::reconcile_stream_identities(db, apply);
  for (const auto& action : actions) {
    auto field = [&](const char* key) { return action.value(key, nlohmann::json()); };
    const std::string status = shown(field("status"));
    if (status == "blocked") {
      std::cout << "blocked left=" << shown(field("left_stream_id")) << " right=" << shown(field("right_stream_id"))
                << " reason=" << shown(field("reason")) << " title=" << shown(field("title")) << "\n";
    } else {
      std::cout << status << " canonical=" << shown(field("canonical_stream_id"))
                << " legacy=" << shown(field("legacy_stream_id")) << " delta=" << decimal(field("start_delta_seconds"))
                << " title=" << shown(field("title")) << "\n";
    }
  }
  std::cout << "stream reconcile " << mode_of(apply) << ": actions=" << actions.size() << "\n";
  return 0;
}

void register_session_commands(CommandParser& parser) {
  Command& session = parser.command("session");
  Command& create = session.command("create");
  create.arg("--title").text().required();
  create.arg("--category").text();
  create.arg("--started-at").text().validate(check_date_time);
  create.handler(cmd_session_create);

  Command& metric = session.command("metric");
  metric.arg("--stream-id").text();
  metric.arg("--viewer-count").integer().non_negative();
  metric.arg("--chat-count").integer().non_negative();
  metric.arg("--unique-chatters").integer().non_negative();
  metric.handler(cmd_session_metric);

  Command& link = session.command("link-chat",
                                  "Link unassigned chat messages to sessions by safe time-window matching");
  link.arg("--apply").flag().help("Write safe single-candidate links");
  link.arg("--grace-seconds").integer().default_value(300);
  link.arg("--open-window-hours").number().default_value(18.0);
  link.arg("--limit").integer().default_value(5000);
  link.handler(cmd_session_link_chat);

  Command& reconcile = session.command("reconcile", "Audit conservative same-broadcast stream identity candidates");
  reconcile.arg("--apply").flag().help("Merge only conservative candidates");
  reconcile.handler(cmd_session_reconcile);
}

}  // namespace corvane::app
