/*
 * Gathers the dashboard's data into one JSON record and turns such a record into a complete HTML
 * page. The readiness summary is made early because the confidence, experiment and missing-data
 * entries are built from it. Rendering takes no database handle, so what a section shows must
 * already be in the state or in the two notices passed beside it. The latest stream review is the
 * one costly entry handled here with a memo tied to the connection. Sections are built as separate
 * strings, and the empty ones are left out of the page.
 */
#include "corvane/dashboard/view_model.h"

#include <algorithm>
#include <cstdint>
#include <optional>

#include "corvane/dashboard/daily_refresh.h"
#include "corvane/dashboard/kept_reader.h"
#include "corvane/dashboard/readiness_issues.h"
#include "corvane/dashboard/rendering.h"
#include "corvane/dashboard/section_helpers.h"
#include "corvane/dashboard/sections_decisions.h"
#include "corvane/dashboard/sections_shorts.h"
#include "corvane/dashboard/sections_status.h"
#include "corvane/dashboard/sections_tables.h"
#include "corvane/dashboard/service.h"
#include "corvane/dashboard/view_queries.h"
#include "corvane/live/capture_lease.h"
#include "corvane/live/collection_coverage.h"
#include "corvane/reports/confidence.h"
#include "corvane/reports/readiness.h"
#include "corvane/shorts/card_matching.h"
#include "corvane/shorts/short_worker.h"
#include "corvane/shorts/shorts_status.h"
#include "corvane/signals/competitors.h"
#include "corvane/signals/interest_profile.h"
#include "corvane/store/sessions.h"
#include "corvane/store/timeutil.h"
#include "corvane/store/values.h"
#include "corvane/store/version.h"
#include "corvane/strategy/ai_status.h"
#include "corvane/strategy/baselines.h"
#include "corvane/strategy/context.h"
#include "corvane/strategy/experiments.h"

namespace corvane::dashboard {
namespace {

using nlohmann::json;

using sections::member;

// Turns a missing or wrongly typed value into an empty list, so a section renderer can loop over
// its argument without checking the type first. map_or_empty does the same for objects.
json list_or_empty(const json& value) { return value.is_array() ? value : json::array(); }
json map_or_empty(const json& value) { return value.is_object() ? value : json::object(); }

// Null is shown as "unknown". The colour class is chosen from the text form of the value, while
// status_label receives the JSON value itself, so a number or boolean also gets a badge.
std::string status_badge(std::string_view prefix, const json& value) {
  const json shown = value.is_null() ? json("unknown") : value;
  const std::string key = shown.is_string() ? shown.get<std::string>() : value_text(shown);
  return "<span class=\"badge " + badge_class(key) + "\">" + esc(std::string(prefix) + " " + status_label(shown)) + "</span>";
}

// A count tile. One that counts something leads to the list of what it counts.
std::string kpi(std::string_view label, const json& value, std::string_view note, std::string_view list_anchor) {
  // A null or unreadable count is treated as 0 here and gives a plain tile. That keeps the
  // readiness tiles from linking to a section that is left out when there is nothing to list.
  const bool linked = store::safe_int(value).value_or(0) > 0 && !list_anchor.empty();
  // The original value is displayed, not the parsed number, so a missing count reaches
  // display_value as null instead of as 0.
  const std::string inner = "<span class=\"label\">" + esc(label) + "</span><strong class=\"value\">" +
                            esc(display_value(value)) + "</strong><span class=\"muted\">" + esc(note) + "</span>";
  if (!linked) return "<div class=\"kpi\">" + inner + "</div>";
  return "<a class=\"kpi kpi-link\" href=\"" + esc_attr(list_anchor) + "\">" + inner +
         "<span class=\"kpi-more\">一覧を見る</span></a>";
}

// The blockers and warnings the two last tiles count, each with its next step.
std::string render_readiness_issues_section(const json& readiness) {
  const json& blockers = member(readiness, "blockers");
  const json& warnings = member(readiness, "warnings");
  const std::size_t blocker_count = blockers.is_array() ? blockers.size() : 0;
  const std::size_t warning_count = warnings.is_array() ? warnings.size() : 0;
  // The section disappears only when both lists are empty or absent. With 0 blockers and 2
  // warnings both headings appear, the first with its "none" text.
  if (blocker_count == 0 && warning_count == 0) return "";
  // The ids readiness-blockers and readiness-warnings are the link targets of the last two tiles
  // in render_dashboard_html, so they have to be changed in both places together.
  return "<section class=\"band\" id=\"readiness-issues\"><div class=\"section-head\"><h2>重大な阻害と注意点</h2></div>"
         "<h3 id=\"readiness-blockers\">重大な阻害（" + std::to_string(blocker_count) + "件）</h3>" +
         render_readiness_issues(blockers, "重大な阻害はありません。") +
         "<h3 id=\"readiness-warnings\">注意（" + std::to_string(warning_count) + "件）</h3>" +
         render_readiness_issues(warnings, "注意点はありません。") + "</section>";
}

// Gives null, not 0, when the list is absent, so the tile does not claim that there are no
// blockers when the summary held none to count.
json size_of(const json& list) { return list.is_array() ? json(list.size()) : json(nullptr); }

// The first stored end after `now` among the ends the review tests against the
// clock (sessions, and streams with imported figures); INT64_MAX when none.
std::int64_t next_stored_end_after(store::Db& db, std::int64_t now) {
  // Starts at the largest value so that std::min accepts the first real end, and so that a memo
  // without a coming end never expires by the clock.
  std::int64_t next = INT64_MAX;
  auto consider = [&](const store::Row& row) {
    // An end that cannot be parsed is skipped and does not limit how long the review is kept.
    const auto end = store::utc_datetime(row[0].text_or_null());
    if (!end) return;
    const std::int64_t at = store::epoch_micros(*end);
    // Strictly later than `now`: an end equal to `now` has already been reached. With ends at 100,
    // 200 and 300 and `now` at 200 the result is 300.
    if (at > now) next = std::min(next, at);
  };
  db.each("SELECT ended_at FROM stream_sessions WHERE ended_at IS NOT NULL", {}, consider);
  db.each("SELECT s.ended_at FROM streams s WHERE s.ended_at IS NOT NULL AND s.id IN (SELECT m.stream_id FROM"
          " stream_metrics m WHERE m.source_name IN ('creator_dashboard_csv', 'creator_dashboard_text',"
          " 'manual_override'))",
          {}, consider);
  return next;
}

// The latest stream review compares the stream with every comparable session
// (tens of milliseconds on years of history), yet changes only when the store
// does or when a stored end is reached. On a kept connection it
// is reused while no other connection committed (data_version) and no stored
// end has passed since it was made.
json latest_stream_review(store::Db& db) {
  KeptMemo* memo = kept_review_memo(db);
  // Without a memo for this connection there is nowhere to keep a result, so the review is
  // computed on each call.
  if (memo == nullptr) return strategy::latest_completed_stream_review(db, false);
  // Reading first fixes the transaction's snapshot, which data_version then describes.
  db.query_value("SELECT COUNT(*) FROM stream_sessions WHERE rowid = 0");
  // SQLite changes this number when another connection commits, not for writes made on this one,
  // and it can only be compared with earlier values from the same connection. The memo thus relies
  // on this connection not changing the reviewed tables itself.
  const std::int64_t version = db.query_value("PRAGMA data_version").as_int();
  const std::int64_t now = store::epoch_micros(store::now_utc());
  // The time test is strict, so the review is made anew from the very moment the stored end is
  // reached, which matches the strict test in next_stored_end_after.
  if (memo->set && memo->data_version == version && now < memo->valid_until) return memo->value;
  // `now` was read before this call and is also used for the expiry. An end that passes while the
  // review is being computed therefore still counts as coming, and the next request makes a new
  // review.
  json value = strategy::latest_completed_stream_review(db, false);
  *memo = KeptMemo{true, version, next_stored_end_after(db, now), value};
  return value;
}

}  // namespace

// Works in two passes: it first collects the proposals and their ids so that one lookup covers
// them all, then rewrites each talk flow with the results. The argument is changed in place and
// has to be a JSON object, which dashboard_state checks before calling.
void attach_conversation_card_adoptions(store::Db& db, json& experiment_status) {
  // Pointers into the two lists. They stay valid because neither list gains or loses an element
  // before the function ends; only members inside the proposals are replaced.
  std::vector<json*> proposals;
  for (const char* key : {"active_experiments", "pending_recommendations"}) {
    // Indexing adds an absent key with a null value, which the next test then skips.
    json& list = experiment_status[key];
    if (!list.is_array()) continue;
    for (json& item : list) {
      if (item.is_object()) proposals.push_back(&item);
    }
  }
  std::vector<std::string> ids;
  for (const json* proposal : proposals) {
    const json& id = member(*proposal, "id");
    if (id.is_string()) ids.push_back(id.get<std::string>());
  }
  const auto adoptions = shorts::conversation_card_adoptions_for_proposals(db, ids);
  // With no adoption at all the proposals are left exactly as they were, and no talk_flow is
  // copied up from their stored JSON.
  if (adoptions.empty()) return;
  for (json* proposal : proposals) {
    const std::string id = member(*proposal, "id").is_string() ? member(*proposal, "id").get<std::string>() : "";
    json cards = json::array();
    // proposal_talk_flow returns new cards that may come from the proposal's stored JSON, so
    // changing them does not change the proposal until they are written back below.
    for (json card : proposal_talk_flow(*proposal)) {
      // The proposal id is part of the key, so an equal card in another proposal does not pick up
      // this adoption. The card key is computed before the adoption is added to the card.
      const auto found = adoptions.find({id, shorts::conversation_card_key(card)});
      if (found != adoptions.end()) card["adoption"] = found->second;
      cards.push_back(std::move(card));
    }
    // Stored at the top level, where proposal_talk_flow looks first, so later readers get the
    // cards with their adoptions. An empty result is not written, which avoids adding an empty
    // flow to a proposal that had none.
    if (!cards.empty()) (*proposal)["talk_flow"] = std::move(cards);
  }
}

// Builds the record section by section. The ordered JSON type keeps keys in the order of these
// assignments, so moving a line also moves its key in the output.
nlohmann::ordered_json dashboard_state(store::Db& db, int shorts_limit, bool shorts_quality_audit) {
  nlohmann::ordered_json state;
  state["app"] = {{"name", "Corvane"}, {"version", store::kVersion}, {"today", store::today_key()}};
  // Computed once and handed on, so the readiness, confidence, experiment and missing-data entries
  // rest on the same summary.
  const json readiness = reports::readiness_summary(db, false);
  state["readiness"] = readiness;
  state["ai_provider"] = strategy::preferred_proposal_ai_status(db);
  state["confidence"] = reports::confidence_summary(db, readiness);
  // The experiment flags come from the monitor entry inside the readiness summary, not from the
  // live_monitor state built further down. Comparing with `== true` makes an absent or null flag
  // count as not running, where a conversion to bool would throw.
  const json& monitor = member(readiness, "live_monitor");
  json experiments = strategy::experiment_status(db, 8, std::nullopt, member(monitor, "running") == true,
                                                 member(monitor, "status") == "capturing");
  if (experiments.is_object()) attach_conversation_card_adoptions(db, experiments);
  state["experiments"] = experiments;
  state["interest_profile"] = signals::load_interest_profile(db);
  state["next_stream_context"] = strategy::infer_next_stream_context(db);
  state["live_monitor"] = with_monitor_loop_state(labelled_live_status(live::live_capture_status(db)));
  state["daily_refresh"] = daily_refresh_status();
  state["ombrel_backup"] = ombrel_backup_status();
  state["stream_collection_coverage"] = live::stream_collection_coverage(db, 8, false);
  state["latest_stream_review"] = latest_stream_review(db);
  state["recent_sessions"] = recent_sessions(db);
  state["recent_outcomes"] = recent_outcomes(db);
  state["notifications"] = recent_notifications(db);
  state["topics"] = recent_topics(db);
  state["source_health"] = source_collection_status(db);
  state["missing_data"] = list_or_empty(member(readiness, "open_missing_data"));
  state["outcome_audit"] = reports::outcome_learning_audit(db, 8, false);
  json shorts = shorts::shorts_status(db, shorts_limit, shorts_quality_audit);
  // The worker entry is added by key on the next line, which throws on a JSON value that is
  // neither an object nor null.
  if (!shorts.is_object()) shorts = json::object();
  shorts["worker"] = shorts::worker_status();
  state["shorts"] = shorts;
  state["competitors"] = signals::list_channels(db);
  return state;
}

// Depends only on its arguments. Absent or wrongly typed sections are mostly replaced by empty
// lists or objects, so a partial state still gives a page. `message_html` is inserted as it is and
// has to be finished, escaped HTML.
std::string render_dashboard_html(const json& state, const json& import_notice, const std::string& message_html) {
  const json readiness = map_or_empty(member(state, "readiness"));
  const json experiments = map_or_empty(member(state, "experiments"));
  const json active = list_or_empty(member(experiments, "active_experiments"));
  const json pending = list_or_empty(member(experiments, "pending_recommendations"));
  const json& counts = member(readiness, "counts");

  std::string header = "<header class=\"topbar\"><div><h1>Corvane</h1><p class=\"subtle\">流行を、自分の配信で効く仮説に変える。</p></div>"
                       "<div class=\"status-line\">" +
                       status_badge("全体", member(readiness, "status")) +
                       status_badge("初期データ", member(readiness, "setup_status")) +
                       status_badge("今日", member(readiness, "daily_status")) +
                       status_badge("学習", member(readiness, "usability_level")) + "</div></header>";
  // The first tile counts a list that was already checked, so it shows a number even without
  // experiments. The others pass null through when the summary lacks the figure.
  std::string kpis = "<section class=\"kpi-grid\">" +
                     kpi("採用中", json(active.size()), "次の配信で測る実験", "#active-experiments") +
                     kpi("配信実績", member(counts, "metric_ready_sessions"), "比較できる実績", "#recent-sessions") +
                     kpi("自動計測", member(counts, "live_monitor_metric_sessions"), "視聴者数を全体観測できた配信",
                         "#stream-coverage") +
                     kpi("通知", member(counts, "notification_engagement_rows"), "反応を取得できた通知", "#notifications") +
                     kpi("重大な阻害", size_of(member(readiness, "blockers")), "今すぐ解消が必要な項目", "#readiness-blockers") +
                     kpi("注意", size_of(member(readiness, "warnings")), "判断時の注意点", "#readiness-warnings") + "</section>";
  // The order here is the order on the page. Each renderer returns its whole section as text, or
  // an empty string to be left out.
  const std::vector<std::string> parts = {
      header,
      message_html,
      kpis,
      render_daily_state(readiness, map_or_empty(member(state, "live_monitor")), map_or_empty(member(state, "daily_refresh")),
                         map_or_empty(member(state, "ombrel_backup"))),
      render_latest_stream_review(member(state, "latest_stream_review")),
      render_dashboard_import(map_or_empty(import_notice)),
      render_next_stream_context(map_or_empty(member(state, "next_stream_context"))),
      render_next_actions(readiness, experiments),
      render_readiness_issues_section(readiness),
      render_interest_profile(map_or_empty(member(state, "interest_profile"))),
      render_daily_talk_brief(active, pending),
      render_active_experiments(active),
      render_pending_proposals(pending, !active.empty()),
      render_ai_provider_status(map_or_empty(member(state, "ai_provider"))),
      render_shorts(map_or_empty(member(state, "shorts"))),
      render_competitor_watchlist(list_or_empty(member(state, "competitors"))),
      render_stream_collection_coverage(list_or_empty(member(state, "stream_collection_coverage"))),
      render_recent_sessions(list_or_empty(member(state, "recent_sessions"))),
      render_notifications(list_or_empty(member(state, "notifications"))),
      render_topics(list_or_empty(member(state, "topics"))),
      render_source_health(list_or_empty(member(state, "source_health"))),
      render_outcomes(list_or_empty(member(state, "recent_outcomes"))),
      render_missing(list_or_empty(member(readiness, "open_missing_data"))),
  };
  std::string body;
  // Newlines go only between parts that have content, so a skipped section leaves no blank line.
  for (const std::string& part : parts) {
    if (part.empty()) continue;
    if (!body.empty()) body += "\n";
    body += part;
  }
  // The style sheet is written into the page itself, so the page needs no second request for it.
  return "<!doctype html>\n<html lang=\"ja\"><head><meta charset=\"utf-8\"><meta name=\"viewport\" "
         "content=\"width=device-width, initial-scale=1\"><title>Corvane</title><style>" +
         std::string(style_sheet()) + "</style></head><body>" + body + "</body></html>\n";
}

}  // namespace corvane::dashboard
