#include "corvane/app/cli_eventsub.h"

#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "corvane/app/cli.h"
#include "corvane/app/cli_args.h"
#include "corvane/app/cli_store.h"
#include "corvane/platform/http_client.h"
#include "corvane/platform/interrupt.h"
#include "corvane/store/json.h"
#include "corvane/twitch/eventsub_listener.h"
#include "corvane/twitch/eventsub_store.h"

namespace corvane::app {
namespace {

constexpr std::size_t kShownResults = 20;
constexpr const char* kNoBroadcaster = "No broadcaster id configured. Run auth validate or pass --broadcaster-id.";

std::string text_field(const nlohmann::json& record, const char* key) {
  const auto found = record.find(key);
  return found != record.end() && found->is_string() ? found->get<std::string>() : std::string();
}

// The count, 0 when missing or not a whole number.
std::int64_t count_field(const nlohmann::json& record, const char* key) {
  const auto found = record.find(key);
  return found != record.end() && found->is_number_integer() ? found->get<std::int64_t>() : 0;
}

std::string result_detail(const nlohmann::json& result) {
  for (const char* key : {"stream_id", "snapshot_id", "reason"}) {
    std::string value = text_field(result, key);
    if (!value.empty()) return value;
  }
  return {};
}

}  // namespace

std::string format_json_line(const nlohmann::json& value) {
  const std::string compact = store::json_dumps(value);
  std::string out;
  out.reserve(compact.size() + compact.size() / 4);
  bool in_text = false;
  for (std::size_t i = 0; i < compact.size(); ++i) {
    const char c = compact[i];
    out += c;
    if (in_text) {
      if (c == '\\' && i + 1 < compact.size()) {
        out += compact[++i];
      } else if (c == '"') {
        in_text = false;
      }
    } else if (c == '"') {
      in_text = true;
    } else if (c == ',' || c == ':') {
      out += ' ';
    }
  }
  return out;
}

int cmd_eventsub_plan(const Args& args) {
  std::optional<std::string> broadcaster_id;
  std::optional<std::string> user_id;
  {
    store::Db db = open_db_for_reading(args);
    broadcaster_id = twitch::broadcaster_id_for_eventsub(db, text_arg(args, "broadcaster_id"));
    user_id = twitch::user_id_for_eventsub_chat(db, text_arg(args, "user_id"));
  }
  if (!broadcaster_id) {
    std::cout << kNoBroadcaster << "\n";
    return 1;
  }
  std::optional<std::string_view> chat_user;
  if (user_id) chat_user = *user_id;
  const auto payloads = twitch::default_subscription_payloads(
      *broadcaster_id, text_arg(args, "session_id").value_or("SESSION_ID"), chat_user, !flag_arg(args, "no_chat"));
  for (const auto& payload : payloads) std::cout << format_json_line(payload) << "\n";
  std::cout << "eventsub subscriptions planned: " << payloads.size() << "\n";
  return 0;
}

int cmd_eventsub_store_message(const Args& args) {
  // An unreadable or malformed file fails before the store is opened.
  const std::vector<nlohmann::json> messages =
      twitch::load_eventsub_messages(std::filesystem::path(args.at("file").get<std::string>()));
  const std::string source_name = text_arg(args, "source_name").value_or(std::string(twitch::EVENTSUB_SOURCE_NAME));
  store::Db db = open_db(args);
  std::int64_t count = 0;
  if (flag_arg(args, "apply")) {
    for (const auto& result : twitch::apply_eventsub_messages(db, messages, true, source_name)) {
      const std::string status = text_field(result, "status");
      if (status == twitch::PROJECTION_APPLIED || status == twitch::RESULT_ALREADY_APPLIED) ++count;
    }
  } else {
    count = twitch::store_eventsub_messages(db, messages, source_name);
  }
  std::cout << "eventsub messages stored: " << count << "\n";
  return 0;
}

int cmd_eventsub_apply(const Args& args) {
  twitch::StoredEventsOptions options;
  options.limit = int_arg(args, "limit", 100);
  options.include_legacy = flag_arg(args, "include_legacy");
  options.retry_errors = flag_arg(args, "retry_errors");
  options.retry_skipped = flag_arg(args, "retry_skipped");
  store::Db db = open_db(args);
  const auto results = twitch::apply_stored_eventsub_events(db, options);

  std::int64_t applied = 0, already_applied = 0, errors = 0, skipped = 0;
  for (const auto& result : results) {
    const std::string status = text_field(result, "status");
    if (status == twitch::PROJECTION_APPLIED) {
      ++applied;
    } else if (status == twitch::RESULT_ALREADY_APPLIED) {
      ++already_applied;
    } else if (status == twitch::PROJECTION_ERROR) {
      ++errors;
    } else {
      ++skipped;
    }
  }
  for (std::size_t i = 0; i < results.size() && i < kShownResults; ++i) {
    std::cout << text_field(results[i], "status") << " " << text_field(results[i], "type") << " "
              << result_detail(results[i]) << "\n";
  }
  if (results.size() > kShownResults) {
    std::cout << "... " << results.size() - kShownResults << " more event(s)\n";
  }
  std::cout << "eventsub apply: applied=" << applied << " already_applied=" << already_applied
            << " skipped=" << skipped << " errors=" << errors << " checked=" << results.size() << "\n";
  return errors > 0 ? 1 : 0;
}

int cmd_eventsub_link_streams(const Args& args) {
  store::Db db = open_db_unless_reading(args, flag_arg(args, "apply"));
  const nlohmann::json result =
      twitch::backfill_eventsub_stream_links(db, int_arg(args, "limit", 5000), flag_arg(args, "apply"));
  if (flag_arg(args, "json")) {
    print_json(result);
    return 0;
  }
  std::cout << "eventsub stream links: status=" << text_field(result, "status")
            << " inspected=" << count_field(result, "inspected") << " linkable=" << count_field(result, "linkable")
            << " updated=" << count_field(result, "updated")
            << " remaining=" << count_field(result, "remaining_unlinked") << "\n";
  return 0;
}

int cmd_eventsub_listen(const Args& args) {
  twitch::ListenOptions options;
  options.broadcaster_id = text_arg(args, "broadcaster_id");
  options.user_id = text_arg(args, "user_id");
  options.include_chat = !flag_arg(args, "no_chat");
  options.apply = !flag_arg(args, "store_only");
  options.max_messages = optional_int_arg(args, "max_messages");
  if (const auto seconds = optional_int_arg(args, "max_seconds")) options.max_seconds = static_cast<double>(*seconds);
  options.keepalive_timeout_seconds = static_cast<int>(int_arg(args, "keepalive_timeout_seconds", 30));
  options.source_name = text_arg(args, "source_name").value_or(std::string(twitch::EVENTSUB_SOURCE_NAME));
  // The listener notices a stop within a second by itself, unwinds and closes its
  // socket; this check also keeps a message that arrives after the stop from being
  // stored. A second Ctrl-C still ends the process at once.
  options.on_message = [](const std::string&, const nlohmann::json&, const nlohmann::json&) {
    platform::throw_if_interrupted();
    return false;
  };

  store::Db db = open_db(args);
  platform::CurlTransport http;
  nlohmann::json summary;
  try {
    platform::InterruptPolling polling;
    summary = twitch::listen_eventsub_websocket(db, http, options);
  } catch (const platform::Interrupted&) {
    std::cout << platform::stopped_message("eventsub listen") << "\n";
    return 130;
  }
  const std::string session_id = text_field(summary, "session_id");
  const auto subscriptions = summary.find("subscriptions");
  std::int64_t subscription_count = 0;
  if (subscriptions != summary.end()) {
    subscription_count = subscriptions->is_array() ? static_cast<std::int64_t>(subscriptions->size())
                                                   : count_field(summary, "subscriptions");
  }
  const std::string stop_reason = text_field(summary, "stop_reason");
  std::cout << "eventsub session: " << (session_id.empty() ? "unknown" : session_id) << "\n";
  std::cout << "eventsub subscriptions: " << subscription_count << "\n";
  std::cout << "eventsub listen: notifications=" << count_field(summary, "notifications")
            << " stored=" << count_field(summary, "stored") << " applied=" << count_field(summary, "applied")
            << " keepalives=" << count_field(summary, "keepalives")
            << " revocations=" << count_field(summary, "revocations")
            << " stop=" << (stop_reason.empty() ? "unknown" : stop_reason) << "\n";
  const std::string reconnect_url = text_field(summary, "reconnect_url");
  if (!reconnect_url.empty()) std::cout << "eventsub reconnect_url: " << reconnect_url << "\n";
  return 0;
}

void register_eventsub_commands(CommandParser& parser) {
  Command& eventsub = parser.command("eventsub");

  Command& plan = eventsub.command("plan", "Print default EventSub websocket subscription payloads");
  plan.arg("--broadcaster-id");
  plan.arg("--user-id").help("User ID that granted user:read:chat for chat subscriptions");
  plan.arg("--no-chat").flag().help("Do not include channel.chat.message");
  plan.arg("--session-id").default_value("SESSION_ID");
  plan.handler(cmd_eventsub_plan);

  Command& store_message = eventsub.command("store-message", "Store captured EventSub JSON message(s)");
  store_message.arg("file").path();
  store_message.arg("--source-name").default_value(std::string(twitch::EVENTSUB_SOURCE_NAME));
  store_message.arg("--apply").flag().help("Project stored messages into streams/sessions/snapshots");
  store_message.handler(cmd_eventsub_store_message);

  Command& apply = eventsub.command("apply", "Project stored EventSub messages into core tables");
  apply.arg("--limit").integer().default_value(100);
  apply.arg("--include-legacy").flag().help("Also process older stored events whose projection state is unknown");
  apply.arg("--retry-errors").flag().help("Explicitly retry stored events whose previous projection failed");
  apply.arg("--retry-skipped").flag().help("Explicitly re-evaluate stored events that were safely skipped");
  apply.handler(cmd_eventsub_apply);

  Command& link = eventsub.command("link-streams", "Preview or apply exact EventSub-to-stream link backfill");
  link.arg("--apply").flag();
  link.arg("--limit").integer().default_value(5000);
  link.arg("--json").flag();
  link.handler(cmd_eventsub_link_streams);

  Command& listen = eventsub.command("listen", "Listen to Twitch EventSub over WebSocket");
  listen.arg("--broadcaster-id");
  listen.arg("--user-id").help("User ID that granted user:read:chat for chat subscriptions");
  listen.arg("--no-chat").flag().help("Do not subscribe to channel.chat.message");
  listen.arg("--store-only").flag().help("Store notifications without projecting them");
  listen.arg("--max-messages").integer();
  listen.arg("--max-seconds").integer();
  listen.arg("--keepalive-timeout-seconds").integer().default_value(30);
  listen.arg("--source-name").default_value(std::string(twitch::EVENTSUB_SOURCE_NAME));
  listen.handler(cmd_eventsub_listen);
}

}  // namespace corvane::app
