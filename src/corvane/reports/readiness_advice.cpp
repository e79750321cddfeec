/*
 * Turns the counts map and the open missing-data items into three lists of texts: actions,
 * warnings and command lines. The three builders read the same inputs through tolerant helpers, so
 * an absent key reads as zero instead of failing, and they share a few derived figures held in one
 * small struct. Rules append in a fixed order, which is the order the reader sees, and repeats are
 * dropped at the end. Nothing here reads the store, so the counts must be complete before a
 * builder is called.
 */
#include "corvane/reports/readiness_advice.h"

#include <string_view>
#include <unordered_set>

#include "corvane/store/values.h"

namespace corvane::reports {

namespace {

// Two rules of readiness_actions use this one text while the monitor runs. Because the wording is
// identical, dedupe_strings folds it to one entry when both rules fire.
constexpr std::string_view kAutomaticAcquisition =
    "Automatic live acquisition is already running; leave the app open through the stream. If metrics do not "
    "finalize after it ends, run corvane post-stream.";

// A missing key, a map that is no object and a stored zero all look alike to callers. Rules that
// fire on zero therefore also fire on an empty map.
long long count(const nlohmann::json& counts, const char* key) {
  if (!counts.is_object()) return 0;
  const auto it = counts.find(key);
  if (it == counts.end()) return 0;
  return store::safe_int(*it, 0).value_or(0);
}

// A value that is no string comes back as its JSON text, so the number 5 reads "5"; null and
// absent both read as empty.
std::string text_field(const nlohmann::json& item, const char* key) {
  if (!item.is_object()) return "";
  const auto it = item.find(key);
  if (it == item.end() || it->is_null()) return "";
  if (it->is_string()) return it->get<std::string>();
  return it->dump();
}

// The empty array is static because a reference to it is returned. With a null or otherwise
// non-array argument the callers' loops simply run zero times.
const nlohmann::json& items_or_empty(const nlohmann::json& items) {
  static const nlohmann::json kEmpty = nlohmann::json::array();
  return items.is_array() ? items : kEmpty;
}

// The derived terms every rule shares.
struct Terms {
  // Members are initialised in the order they are declared, and waits is computed from active and
  // unusable, so those two must stay declared before it. With 3 active and 2 unusable it is true;
  // with 3 and 3 it is false.
  long long active, unusable, real, metric_ready;
  bool waits;
  explicit Terms(const nlohmann::json& counts)
      : active(count(counts, "active_experiments_without_outcome")),
        unusable(count(counts, "unusable_unbound_experiments")),
        real(real_metric_session_count(counts)),
        metric_ready(count(counts, "metric_ready_sessions")),
        waits(active > unusable) {}
};

}  // namespace

// A present combined figure wins even when it is zero. It counts a stream measured both ways once,
// whereas the sum below would count it twice.
long long real_metric_session_count(const nlohmann::json& counts) {
  if (counts.is_object() && counts.contains("real_metric_sessions")) return count(counts, "real_metric_sessions");
  return count(counts, "creator_dashboard_metric_sessions") + count(counts, "live_monitor_metric_sessions");
}

std::vector<std::string> dedupe_strings(const std::vector<std::string>& items) {
  std::vector<std::string> out;
  std::unordered_set<std::string> seen;
  for (const auto& item : items) {
    // The set decides whether a text is new and the vector keeps the order: a, b, a gives a, b.
    if (seen.insert(item).second) out.push_back(item);
  }
  return out;
}

// The order of the rules is the order of the advice. A running monitor changes the wording of the
// two live-capture rules and nothing else here.
std::vector<std::string> readiness_actions(const nlohmann::json& counts, const nlohmann::json& missing_items,
                                           bool monitor_running) {
  const Terms t(counts);
  std::vector<std::string> out;
  auto add = [&out](std::string_view text) { out.emplace_back(text); };
  if (count(counts, "execution_confirmations_pending") > 0) {
    add("Confirm whether the measured experiment was fully applied, partially applied, or not applied before "
        "learning from it.");
  }
  if (count(counts, "stale_unbound_experiments") > 0) {
    add("Cancel the expired experiment reservation, refresh today's proposals, and accept the experiment again "
        "before the next stream.");
  }
  if (count(counts, "untimed_unbound_experiments") > 0) {
    add("Cancel the experiment whose acceptance time is unavailable, refresh today's proposals, and accept it again "
        "before the next stream.");
  }
  if (count(counts, "context_mismatch_unbound_experiments") > 0) {
    add("Confirm the next stream category because the channel context changed after acceptance. Keep the experiment "
        "if its target is still planned; otherwise cancel it and select a current proposal.");
  }
  // When the unusable experiments make up the whole active count, for example 2 of 2, this stays
  // silent and leaves the advice to the reservation rules above.
  if (t.waits) {
    add(monitor_running ? kAutomaticAcquisition
                        : "Run corvane live monitor during the stream, or copy the latest Twitch Creator Dashboard "
                          "stream summary and run corvane post-stream.");
  }
  // This can fire together with the rule above. Without a running monitor the two texts differ and
  // both are shown.
  if (t.real == 0) {
    add(monitor_running ? kAutomaticAcquisition
                        : "Run corvane live monitor during a stream, or export/copy Creator Dashboard stream "
                          "analytics into data/imports/stream_analytics/.");
  }
  if (count(counts, "notification_engagement_rows") == 0) {
    add("Export go-live notification analytics CSV with open/click metrics and place it in "
        "data/imports/notifications/.");
  }
  if (count(counts, "chat_messages_linkable") > 0 || count(counts, "chat_messages_ambiguous") > 0) {
    add("Run corvane session link-chat to inspect safe chat-session links.");
  }
  // Kept in a local because the missing-data loop below also needs it to decide which items still
  // matter.
  const long long eventsub_events = count(counts, "eventsub_events");
  if (eventsub_events == 0) {
    add("Run corvane eventsub listen --max-seconds 600 during a stream, or replay a captured payload with eventsub "
        "store-message --apply.");
  }
  if (t.metric_ready < 5) add("Avoid strengthening proposal scoring until several metric-ready sessions exist.");
  const auto& items = items_or_empty(missing_items);
  // The index also advances over items that are skipped or have no workaround, so these use up one
  // of the three places. With four items and the first one skipped, only the second and third can
  // add a text.
  for (std::size_t i = 0; i < items.size() && i < 3; ++i) {
    const std::string name = text_field(items[i], "data_name");
    // The comment viewer's chat stands in for EventSub; once EventSub has events it no longer matters.
    if ((name == "ombrel_recent_chat" || name == "ombrel_channel_identity") && eventsub_events > 0) continue;
    const std::string workaround = text_field(items[i], "possible_workaround");
    if (!workaround.empty()) out.push_back(workaround);
  }
  return dedupe_strings(out);
}

std::vector<std::string> readiness_warnings(const nlohmann::json& counts, const nlohmann::json& missing_items) {
  const Terms t(counts);
  std::vector<std::string> out;
  // Fires when "count is above zero" equals above_zero. Passing false makes a rule for something
  // not yet observed, which a missing key triggers as well.
  auto when = [&out, &counts](const char* key, bool above_zero, std::string_view text) {
    if ((count(counts, key) > 0) == above_zero) out.emplace_back(text);
  };
  when("execution_confirmations_pending", true,
       "A measured outcome is waiting for execution confirmation and is excluded from learning.");
  when("binding_unverified_outcomes", true,
       "Some proposal-linked outcomes have unverified experiment binding metadata and are excluded from learning.");
  when("stale_unbound_experiments", true,
       "An accepted experiment reservation has expired after 24 hours; it is excluded from auto-binding and will be "
       "superseded before the next adoption.");
  when("untimed_unbound_experiments", true,
       "An accepted experiment has no verifiable acceptance time and will not auto-bind until it is cancelled and "
       "accepted again.");
  when("context_mismatch_unbound_experiments", true,
       "The current channel context changed after acceptance; the experiment will auto-bind only if the actual "
       "stream still matches its target category.");
  if (t.waits) {
    out.emplace_back("An accepted experiment is waiting for an ended metric-ready stream before it can become learning data.");
  }
  // Covers 3 and 4 only; 2 and 5 stay silent.
  if (t.metric_ready >= 3 && t.metric_ready < 5) {
    out.emplace_back("Proposal learning is usable but low-confidence until 5+ metric-ready sessions exist.");
  }
  when("chat_messages_linkable", true,
       "Some chat messages can be safely linked to stream sessions; run session link-chat --apply before relying on "
       "chat metrics.");
  when("chat_messages_ambiguous", true,
       "Some chat messages match multiple stream windows; inspect them before using chat metrics for learning.");
  when("chat_messages_invalid_time", true,
       "Some chat messages have invalid timestamps and cannot be used for time-window learning.");
  when("eventsub_events", false,
       "EventSub live capture has not recorded events yet; run the listener during a stream to collect live chat.");
  when("eventsub_events_pending", true,
       "Some captured EventSub events are still pending projection into stream data.");
  when("eventsub_events_errors", true,
       "Some captured EventSub events failed projection; their raw payloads remain available for an explicit retry.");
  when("eventsub_events_legacy_unknown", true,
       "Some older EventSub events have no projection state and require an explicit legacy replay.");
  when("eventsub_events_skipped_without_reason", true,
       "Some older skipped EventSub events lack a diagnostic reason; their raw payloads remain preserved for audit.");
  when("eventsub_events_unlinked_stream_boundaries", true,
       "Some applied EventSub online/offline events are not linked to their exact stream row yet.");
  // With no notifications stored there is no open rate to miss. Four notifications with clicks but
  // no opens raise this warning and not the engagement one below, since clicks count as
  // engagement.
  if (count(counts, "notifications") > 0 && count(counts, "notification_open_rows") == 0) {
    out.emplace_back("True notification open rate is unobserved; use engagement/CTR and notification reach instead.");
  }
  when("notification_engagement_rows", false,
       "Go-live notification engagement is unobserved; proposals must not treat it as zero.");
  when("daily_external_items", false,
       "No external item from the last 24 hours is available; today's topic suggestions need a refresh.");
  // An active experiment silences this rule, even with no proposal left for today. Otherwise
  // today_proposals picks the text: some made but none actionable, or none made at all.
  if (count(counts, "today_actionable_proposals") == 0 && t.active == 0) {
    out.emplace_back(count(counts, "today_proposals") > 0
                         ? "No actionable proposal remains for today; regenerate after refreshing current context."
                         : "No proposal has been generated for today.");
  }
  when("active_experiments_unbound", true,
       "An accepted experiment is not yet bound to a Twitch stream and cannot learn from an outcome.");
  // High-priority items are left out because the line calls itself non-blocking. An item without a
  // priority is listed, and there is no limit of three as there is in readiness_actions.
  for (const auto& item : items_or_empty(missing_items)) {
    if (text_field(item, "priority") == "high") continue;
    // An item raised without a source reads "none", as the missing-data list shows it.
    std::string source = text_field(item, "attempted_source");
    if (source.empty()) source = "none";
    std::string line = "Non-blocking missing_data remains: ";
    line += text_field(item, "data_name");
    line += " via ";
    line += source;
    out.push_back(std::move(line));
  }
  return dedupe_strings(out);
}

std::vector<std::string> readiness_next_commands(const nlohmann::json& counts, const nlohmann::json& missing_items,
                                                 bool monitor_running, bool capture_active) {
  // Must come before the rules, because the fallback near the end would otherwise fill an empty
  // list.
  if (capture_active) return {};
  const Terms t(counts);
  const long long actionable = count(counts, "today_actionable_proposals");
  const long long engagement = count(counts, "notification_engagement_rows");
  std::vector<std::string> out;
  auto add = [&out](std::initializer_list<std::string_view> commands) {
    for (auto c : commands) out.emplace_back(c);
  };
  if (count(counts, "execution_confirmations_pending") > 0) {
    std::string outcome_id;
    // Indexing a const JSON object requires the key to exist, hence the contains test. A numeric
    // id is written as its digits; an absent, null or empty one leaves the placeholder for the
    // user to fill in.
    if (counts.is_object() && counts.contains("next_execution_outcome_id")) {
      const auto& id = counts["next_execution_outcome_id"];
      if (id.is_string()) outcome_id = id.get<std::string>();
      else if (!id.is_null()) outcome_id = id.dump();
    }
    if (outcome_id.empty()) outcome_id = "<outcome_id>";
    std::string command = "corvane outcome confirm-execution ";
    command += outcome_id;
    command += " --status fully_applied";
    out.push_back(std::move(command));
  }
  // Expired or untimed reservations take precedence over a context mismatch, whose target may
  // still be right. For a mismatch, cancelling is suggested only when an actionable proposal could
  // take its place.
  if (count(counts, "stale_unbound_experiments") > 0 || count(counts, "untimed_unbound_experiments") > 0) {
    add({"corvane experiment cancel --json", "corvane propose today --provider rules"});
  } else if (count(counts, "context_mismatch_unbound_experiments") > 0) {
    add({"corvane experiment status"});
    if (actionable > 0) add({"corvane experiment cancel --json"});
  }
  // The post-stream command is given whether or not the monitor runs. Starting an experiment is
  // suggested only with none active, so 2 active and 2 unusable reach neither branch.
  if (t.waits) {
    if (!monitor_running) add({"corvane live preflight", "corvane live monitor"});
    add({"corvane post-stream"});
  } else if (t.active == 0 && actionable > 0) {
    add({"corvane experiment start --rank 1"});
  }
  if (t.real == 0 && !monitor_running) add({"corvane live preflight", "corvane live monitor"});
  // Either shortage brings the import commands: 6 ready sessions with no real metrics do, and so
  // do 4 ready sessions with some.
  if (t.real == 0 || t.metric_ready < 5) {
    add({"corvane ingest clipboard", "corvane ingest guide --create-dirs", "corvane ingest scan --days 30",
         "corvane ingest auto --days 30 --apply"});
  }
  // One status command serves both names, so the scan stops at the first match.
  for (const auto& item : items_or_empty(missing_items)) {
    const std::string name = text_field(item, "data_name");
    if (name == "twitch_token_refresh" || name == "twitch_api_credentials") {
      add({"corvane auth status --json"});
      break;
    }
  }
  if (count(counts, "chat_messages_linkable") > 0 || count(counts, "chat_messages_ambiguous") > 0) {
    add({"corvane session link-chat --apply"});
  }
  if (count(counts, "eventsub_events_pending") > 0) add({"corvane eventsub apply"});
  if (count(counts, "eventsub_events_errors") > 0) add({"corvane eventsub apply --retry-errors"});
  if (count(counts, "eventsub_events_legacy_unknown") > 0) add({"corvane eventsub apply --include-legacy"});
  if (count(counts, "eventsub_events_skipped_without_reason") > 0) add({"corvane eventsub apply --retry-skipped"});
  if (count(counts, "eventsub_events_unlinked_stream_boundaries") > 0) add({"corvane eventsub link-streams --apply"});
  if (engagement == 0) add({"corvane ingest notification-text path\\to\\dashboard-notification.txt"});
  // The report needs 3 ready sessions, real metrics, notification engagement and no open
  // high-priority gap together. Trend and proposal commands go ahead of it only when nothing is
  // active or actionable, so that the report has something to work from.
  if (t.metric_ready >= 3 && t.real > 0 && engagement > 0 && count(counts, "open_high_missing_data") == 0) {
    if (t.active == 0 && actionable == 0) add({"corvane trend build", "corvane propose today --provider rules"});
    add({"corvane report daily --write"});
  }
  // Tested before the EventSub rule so that its commands do not count as an answer. With 5 ready
  // sessions, real metrics, engagement, an open high-priority gap and no EventSub events, both
  // groups can appear.
  if (out.empty()) add({"corvane trend build", "corvane propose today --provider rules", "corvane report daily --write"});
  if (count(counts, "eventsub_events") == 0 && !monitor_running) {
    add({"corvane live preflight", "corvane live monitor", "corvane eventsub listen --max-seconds 600"});
  }
  // Several rules may add the live commands; the earliest place is the one that stays.
  return dedupe_strings(out);
}

}  // namespace corvane::reports
