#include "corvane/strategy/ai_prompt.h"

#include <initializer_list>
#include <string_view>

#include "corvane/platform/unicode.h"

namespace corvane::strategy {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

constexpr std::size_t kBodyTextCharacters = 600;

struct RowList {
  const char* name;
  std::size_t limit;
  std::initializer_list<const char*> fields;
};

const RowList kRowLists[] = {
    {"external_items",
     20,
     {"id", "source_type", "source_name", "category", "title", "url", "author", "summary", "body_text",
      "published_at", "fetched_at", "score", "signal_rank", "tags"}},
    {"trend_topics",
     10,
     {"id", "topic_name", "category", "source_count", "mention_count", "first_seen_at", "last_seen_at",
      "freshness_score", "volume_score", "fit_score", "market_score", "channel_fit_score", "experiment_score",
      "confidence", "why_now", "why_for_this_channel", "risk_reason", "suggested_test", "risk_score", "keywords",
      "source_availability", "score_components"}},
    {"recent_streams",
     8,
     {"id", "platform_stream_id", "title", "category", "language", "started_at", "ended_at", "duration_seconds",
      "source_type", "source_name", "observed_peak_viewers", "observed_avg_viewers", "sampled_peak_viewers",
      "sampled_viewer_mean", "metric_points", "viewer_coverage_status", "chat_coverage_status"}},
    {"stream_sessions",
     8,
     {"id", "stream_id", "session_date", "title", "category", "started_at", "ended_at", "duration_seconds",
      "avg_viewers", "peak_viewers", "chat_count", "unique_chatters", "messages_per_minute",
      "first_15min_chat_count", "first_15min_unique_chatters", "first_15min_coverage_status", "source_type",
      "source_name"}},
    {"clips",
     8,
     {"id", "platform_clip_id", "title", "creator_name", "game_id", "view_count", "created_at", "duration",
      "is_featured"}},
    {"channel_snapshots",
     6,
     {"id", "broadcaster_login", "display_name", "title", "category", "language", "follower_count", "chatter_count",
      "live_viewer_count", "captured_at"}},
    {"watchlist_terms", 30, {"id", "term", "kind", "weight", "enabled", "created_at"}},
    {"missing_data",
     20,
     {"data_name", "attempted_source", "priority", "status", "failure_reason", "why_needed"}},
};

constexpr std::initializer_list<const char*> kTopicAvailabilityKeys = {
    "average_reliability",      "candidate_lane",         "channel_fit_available",
    "channel_history_count",    "explicit_subject_mention_count", "external_item_count",
    "representative_item_id",   "representative_title",   "source_count",
    "source_names"};

constexpr std::initializer_list<const char*> kTopicScoreKeys = {
    "market_score",     "channel_fit_score", "freshness_score",           "feasibility_score",
    "experiment_score", "component_coverage", "channel_history_sample_count", "uncertainty_multiplier"};

ordered_json pick(const json& map, std::initializer_list<const char*> keys) {
  ordered_json out = ordered_json::object();
  for (const char* key : keys) {
    const auto it = map.find(key);
    if (it != map.end()) out[key] = ordered_json(*it);
  }
  return out;
}

ordered_json compact_row(const RowList& list, const json& row) {
  ordered_json out = pick(row, list.fields);
  const std::string_view name = list.name;
  if (name == "external_items") {
    auto it = out.find("body_text");
    if (it != out.end() && it->is_string()) {
      *it = std::string(platform::truncate_code_points(it->get_ref<const std::string&>(), kBodyTextCharacters));
    }
  } else if (name == "trend_topics") {
    auto availability = out.find("source_availability");
    if (availability != out.end() && availability->is_object()) {
      *availability = pick(row.at("source_availability"), kTopicAvailabilityKeys);
    }
    auto scores = out.find("score_components");
    if (scores != out.end() && scores->is_object()) *scores = pick(row.at("score_components"), kTopicScoreKeys);
  }
  return out;
}

constexpr std::string_view kInstructions =
    R"(You are a streaming growth analyst for a Japanese Twitch streamer.

Task:
- The streamer's main need is concrete on-air talking material: what to talk about today, what each topic means, and how to move from one topic to the next.
- Generate evidence-backed proposals for today's talking topics, stream title and stream strategy from the internal channel history and the outside trend items given below. Do not invent sources. Every proposal must carry evidence ids.
- Weigh unavailable or manual data less than automatic or imported data. existing_data_insights is the local performance prior; treat it only as a bias when its judgement_level is weak. external_signal_summary shows which outside categories and sources are over-represented. proposal_history.recent_generated serves only to avoid repeating formats and wording; it is not outcome evidence.
- Use watchlist_terms to personalize subjects. Never propose a subject that matches an avoid, blocked, exclude or profile_avoid term.
- Outside trends are hypothesis material, and next_stream_context is an inferred premise. When its confidence is below 0.4, its category and title are history only: do not copy them into target_category or stream_title. When its confidence is 0.6 or more, the primary title and topic proposals must match its category.
- A Twitch category trend may become target_category only when channel_fit_score is at least 0.70 and the cited trend evidence names that category. Never invent a target category to make a proposal ready.
- Keep the streamer's own title voice, taken from next_stream_context and the recent own streams: make the smallest wording change and keep the streamer's casualness, vocabulary, punctuation and language. Add no brackets, separators or marketing language that the recent titles do not use. A supplemental topic that needs no title change keeps the current title exactly. Unrelated news may only be a supplemental talking point, never part of the stream title.
- When there are at least two fresh, specific trend topics, include one strategy proposal with role daily_talk_flow and 2 to 4 talk_flow steps, written as user-facing conversation cards (会話カード), keeping the current stream title. Each step states the factual source summary, a channel-specific talking angle, the exact transition from the previous topic and the exact question to the viewers. The flow must work as a spoken sequence, not as a list of keywords, connective phrases, creator names or headlines. Summaries keep the source's facts apart from the streamer's opinion and add no facts that are absent from the context.
- Write every user-visible field in natural Japanese. Never expose internal wording such as "supplied context", "provided context", prompt instructions or schema terms.
- Propose one small experiment for the inferred category only when its confidence is at least 0.4. Never copy another streamer's title.
- Make no topic when the signal is only a famous creator name, a generic announcement or a connective phrase. An item that is only "CreatorNameからのお知らせ" is explained as not actionable instead of becoming a title. State what the source item means before turning it into a proposal.
- semantic_risk names the specific reason for such items (creator_self_reference, generic_announcement, fragment, unclear_context, unrelated_category). It is about a semantic misunderstanding or a source that does not transfer, not about ordinary uncertainty, which belongs in risk. It is "none" when the meaning is specific, the transfer to this channel is supported by evidence and target_category is coherent.
- execution_readiness is "ready" only when the meaning is clear and transfers to this channel. Return only ready proposals; leave "reference_only" and "blocked" observations out.
- Each proposal is a small stream experiment with measurable success metrics. When the evidence supports several, return 2 to 4 proposals with distinct experiment_format values taken from the seven formats. Use at most one "choice_vote", and do not repeat a format of the latest proposal_history.recent_generated entries when another supported format is available. Do not invent three choices merely to be measurable: use "choice_vote" only for a genuine, mutually exclusive viewer decision; prediction, a concrete open question, a timed challenge, a comparison and a demonstration are equally valid.
- Every proposal is operationally specific: the exact stream title, the exact sentence to ask the viewers, a run of show for minutes 0-3, 3-5, 5-12 and 12-15, and a stop rule. A changed stream_title states the concrete decision, challenge, comparison or outcome being tested, never vague wording such as 少し良くする, 何かする or いろいろ試す.
- viewer_question is the exact sentence to read aloud. Use numbered options only for "choice_vote" and "binary_choice", and a specific question without numbers otherwise. Each numbered choice triggers a distinct action the streamer can carry out at once, never a non-decision such as "どちらでも", "おまかせ", "わからない" or merely watching. Use no placeholders such as "show 2-3 choices".
- Take numeric comparison thresholds only from the comparable channel history given. Without a valid baseline, the run creates a baseline and gets no strong verdict.
- Output JSON only.

Required schema:
{
  "proposals": [
    {
      "kind": "title|topic|strategy",
      "role": "primary|target_category|strategy|supplemental_talk|daily_talk_flow",
      "candidate_lane": "channel_fit|exploratory|daily_talk|null",
      "experiment_format": "choice_vote|binary_choice|open_question|prediction|challenge|comparison|demonstration",
      "focus": "今日の配信で検証する具体的な話題",
      "target_category": "string or null",
      "target_category_id": "string or null",
      "title": "string",
      "body": "string",
      "semantic_interpretation": "what the cited source actually means",
      "why_actionable_for_channel": "why that meaning transfers to this channel",
      "semantic_risk": "none|creator_self_reference|generic_announcement|fragment|unclear_context|unrelated_category",
      "execution_readiness": "ready|reference_only|blocked",
      "hypothesis": "string",
      "experiment": "string",
      "stream_title": "string",
      "opening_15min": "string",
      "run_of_show": [{"time": "0-3分", "action": "string"}],
      "talk_flow": [
        {
          "order": 1,
          "topic": "string",
          "topic_type": "時事・新着|ゲーム時事|配信界隈|Twitch動向",
          "summary": "what happened, from the source evidence only",
          "talking_angle": "string",
          "transition": "the sentence actually said to move from the previous topic",
          "viewer_question": "the question actually read to the viewers",
          "evidence_id": "trend topic id"
        }
      ],
      "viewer_question": "string",
      "stop_rule": "string",
      "comparison_baseline": "string",
      "target_reaction": "string",
      "expected_effect": "string",
      "success_metric": "string",
      "success_metrics": ["string"],
      "risk": "string",
      "confidence": 0.0,
      "data_quality": "high|medium|low|blocked",
      "score_components": {
        "market_score": 0.0,
        "channel_fit_score": 0.0,
        "freshness_score": 0.0,
        "feasibility_score": 0.0,
        "final_score": 0.0
      },
      "source_availability": {},
      "evidence": [
        {
          "type": "external_item|trend_topic|stream|channel_snapshot|clip|notification|proposal|missing_data",
          "id": "string",
          "note": "string"
        }
      ]
    }
  ]
}

Context JSON:
)";

}  // namespace

ordered_json compact_context_for_ai(const json& context) {
  ordered_json compact = ordered_json::object();
  const bool is_map = context.is_object();
  for (const char* key : {"next_stream_context", "existing_data_insights", "external_signal_summary",
                          "proposal_history"}) {
    if (!is_map) break;
    const auto it = context.find(key);
    if (it != context.end()) compact[key] = ordered_json(*it);
  }
  const auto profile = is_map ? context.find("interest_profile") : context.end();
  compact["interest_profile"] = (is_map && profile != context.end()) ? ordered_json(*profile) : ordered_json();

  for (const RowList& list : kRowLists) {
    ordered_json rows = ordered_json::array();
    const auto it = is_map ? context.find(list.name) : context.end();
    if (is_map && it != context.end() && it->is_array()) {
      const std::size_t count = std::min(it->size(), list.limit);
      for (std::size_t index = 0; index < count; ++index) {
        const json& row = (*it)[index];
        if (row.is_object()) rows.push_back(compact_row(list, row));
      }
    }
    compact[list.name] = std::move(rows);
  }
  return compact;
}

std::string build_claude_prompt(const json& context) {
  std::string prompt(kInstructions);
  prompt += compact_context_for_ai(context).dump(-1, ' ', false, ordered_json::error_handler_t::replace);
  return std::string(platform::strip(prompt));
}

}  // namespace corvane::strategy
