// What may be shown: proposals that carry real information and fit the channel,
// and trend topics by lane.
#include <algorithm>
#include <set>
#include <string>

#include "corvane/platform/regex.h"
#include "corvane/platform/unicode.h"
#include "corvane/store/quality.h"
#include "corvane/store/quality_text.h"
#include "corvane/store/values.h"

namespace corvane::store {
namespace {

using nlohmann::json;
using platform::Regex;
using platform::RegexFlags;

// topic_lane compares the recorded candidate_lane with these names, so the spelling of
// "exploratory" has to match the stored data.
constexpr std::string_view kLaneChannelFit = "channel_fit";
constexpr std::string_view kLaneExploratory = "exploratory";
constexpr std::string_view kLaneMarketOnly = "market_only";

// Kinds whose titles the old built-in rules wrote.
constexpr std::array<std::string_view, 3> kRuleTitleKinds = {"title", "topic", "strategy"};
// Talk proposals are judged by the talk flow, not by their market fit.
constexpr std::array<std::string_view, 2> kTalkLanes = {"daily_talk", "exploratory"};
// A role from this list counts only together with a lane from kTalkLanes and the kind "strategy".
constexpr std::array<std::string_view, 2> kTalkRoles = {"daily_talk_flow", "supplemental_talk"};
// Fewer streams than this give no ground for judging channel fit.
constexpr long long kMinStreamsForMarketFit = 2;
// Inclusive, and read in two places: lane_classification and exploratory_topic.
constexpr double kMinExploratoryFreshness = 0.9;
// Each of these counts must reach 1 by itself; they are not added up.
constexpr std::array<std::string_view, 3> kTopicMentionKeys = {
    "primary_mention_count", "published_mention_count", "explicit_subject_mention_count"};

template <std::size_t N>
bool one_of(std::string_view value, const std::array<std::string_view, N>& set) {
  return std::find(set.begin(), set.end(), value) != set.end();
}

bool is_none(const json& value) {
  return value.is_null() || (value.is_string() && value.get_ref<const json::string_t&>().empty());
}

// A map kept under `key` (a map) or `key`_json (its JSON text) of the record,
// else the same key in the record's experiment and response maps.
json proposal_map(const json& proposal, std::string_view key) {
  // An empty map counts as missing at each step, so {} under `key` does not hide a filled map
  // further down.
  json map = json_object(json_member(proposal, key));
  if (!map.empty()) return map;
  map = json_object(json_member(proposal, std::string(key) + "_json"));
  if (!map.empty()) return map;
  for (const char* container : {"experiment_json", "response_json"}) {
    // Inside the containers only the plain key is tried, not its _json form.
    map = json_object(json_member(json_object(json_member(proposal, container)), key));
    if (!map.empty()) return map;
  }
  return json::object();
}

std::string proposal_text(const json& proposal, std::string_view key) {
  return value_text(proposal_metadata_value(proposal, key));
}

// A trend topic's own value, else the one its source availability records.
const json& topic_value(const json& topic, const json& availability, std::string_view key) {
  // Only null falls through to the availability record; a topic's own empty string is kept. The
  // result refers into one of the two arguments, so it must not outlive them.
  const json& own = json_member(topic, key);
  return own.is_null() ? json_member(availability, key) : own;
}

std::optional<double> topic_number(const json& topic, const json& availability, std::string_view key) {
  return numeric_or_none(topic_value(topic, availability, key));
}

// A missing or non-numeric score is no fit; a score equal to the limit is.
bool has_channel_fit(const json& topic, const json& availability) {
  const auto fit = topic_number(topic, availability, "channel_fit_score");
  return fit && *fit >= MIN_DISPLAY_MARKET_CHANNEL_FIT;
}

std::vector<std::string> topic_source_names(const json& topic, const json& availability) {
  const json* list = &json_member(topic, "source_names");
  // The availability list is a fallback for a missing or empty list only. A topic list holding
  // nothing but blanks is still the one used, and yields no names.
  if (!list->is_array() || list->empty()) list = &json_member(availability, "source_names");
  std::vector<std::string> names;
  if (!list->is_array()) return names;
  for (const json& entry : *list) {
    // Lower case and trimming let the names match the editorial source list and let repeated names
    // collapse in topic_source_count.
    std::string name = platform::lower(platform::strip(value_text(entry)));
    if (!name.empty()) names.push_back(std::move(name));
  }
  return names;
}

// A recorded non-zero count wins over the names, the topic's before the availability's. Without
// one, the distinct names are counted: "a", "b", "a" gives 2.
long long topic_source_count(const json& topic, const json& availability, const std::vector<std::string>& names) {
  for (const json* record : {&topic, &availability}) {
    const long long count = safe_int(json_member(*record, "source_count"), 0).value_or(0);
    if (count != 0) return count;
  }
  return static_cast<long long>(std::set<std::string>(names.begin(), names.end()).size());
}

// Channel fit wins outright. Otherwise each test that fails drops the topic to market_only, and
// only a topic that passes them all is exploratory.
std::string lane_classification(const json& topic, const json& availability) {
  if (has_channel_fit(topic, availability)) return std::string(kLaneChannelFit);
  const std::string category =
      platform::lower(platform::strip(value_text(topic_value(topic, availability, "category"))));
  if (!one_of(category, EXPLORATORY_TOPIC_CATEGORIES)) return std::string(kLaneMarketOnly);
  const auto freshness = topic_number(topic, availability, "freshness_score");
  // A missing number is treated like one that is too low.
  if (!freshness || *freshness < kMinExploratoryFreshness) return std::string(kLaneMarketOnly);
  const auto market = topic_number(topic, availability, "market_score");
  if (!market || *market < MIN_EXPLORATORY_MARKET_SCORE) return std::string(kLaneMarketOnly);
  for (std::string_view key : kTopicMentionKeys) {
    // Counts of 3, 2 and 0 fail on the last key, while 1, 1 and 1 pass.
    if (safe_int(topic_value(topic, availability, key), 0).value_or(0) < 1) return std::string(kLaneMarketOnly);
  }
  const std::vector<std::string> names = topic_source_names(topic, availability);
  const bool trusted = std::any_of(names.begin(), names.end(),
                                   [](const std::string& name) { return one_of(name, TRUSTED_GAME_EDITORIAL_SOURCES); });
  // One name from the editorial list is enough by itself; without one, at least two sources are
  // needed.
  if (!trusted && topic_source_count(topic, availability, names) < 2) return std::string(kLaneMarketOnly);
  return std::string(kLaneExploratory);
}

// Exploratory needs two agreeing answers: the recorded lane and a fresh classification. A topic
// whose values qualify but whose recorded lane is missing stays market_only.
std::string topic_lane(const json& topic, const json& availability) {
  if (has_channel_fit(topic, availability)) return std::string(kLaneChannelFit);
  // Trimmed but not lower-cased, so "Exploratory" does not count. The availability record is asked
  // before the topic.
  std::string recorded(platform::strip(value_text(json_member(availability, "candidate_lane"))));
  if (recorded.empty()) recorded = std::string(platform::strip(value_text(json_member(topic, "candidate_lane"))));
  if (recorded == kLaneExploratory && lane_classification(topic, availability) == kLaneExploratory) {
    return std::string(kLaneExploratory);
  }
  return std::string(kLaneMarketOnly);
}

// Adds an age limit to the lane, so a topic can be in the exploratory lane and still fail here.
bool exploratory_topic(const json& topic, const json& availability) {
  if (topic_lane(topic, availability) != kLaneExploratory) return false;
  if (!is_recent_timestamp(json_member(topic, "last_seen_at"), EXPLORATORY_TOPIC_MAX_AGE_DAYS)) return false;
  const auto freshness = topic_number(topic, availability, "freshness_score");
  return freshness && *freshness >= kMinExploratoryFreshness;
}

// Displayable and exploratory in one pass over the topic.
struct TopicShow {
  bool displayable = false;
  bool exploratory = false;
};

// An exploratory topic has to pass both age limits, the daily one here and its own in
// exploratory_topic. Failing the second hides it rather than moving it to another lane. Returning
// {} means neither displayable nor exploratory.
TopicShow topic_show(const json& topic) {
  if (is_low_information_keyword(json_member(topic, "topic_name"))) return {};
  if (!is_recent_timestamp(json_member(topic, "last_seen_at"), DAILY_EVIDENCE_MAX_AGE_DAYS)) return {};
  const json availability = trend_topic_source_availability(topic);
  const std::string lane = topic_lane(topic, availability);
  if (lane == kLaneChannelFit) return {true, false};
  if (lane == kLaneExploratory && exploratory_topic(topic, availability)) return {true, true};
  return {};
}

}  // namespace

// Returns a copy because a value found in a container lives in the local map. An empty string on
// the proposal falls through to the containers, and null comes back when nobody has a value.
json proposal_metadata_value(const json& proposal, std::string_view key) {
  const json& own = json_member(proposal, key);
  if (!is_none(own)) return own;
  for (const char* container : {"experiment_json", "response_json"}) {
    const json map = json_object(json_member(proposal, container));
    const json& value = json_member(map, key);
    if (!is_none(value)) return value;
  }
  return nullptr;
}

json proposal_components(const json& proposal) { return proposal_map(proposal, "score_components"); }

json proposal_source_availability(const json& proposal) { return proposal_map(proposal, "source_availability"); }

// False also means "not judged": there is no market score, the talk flow owns the proposal, or too
// few streams are known.
bool is_low_fit_market_proposal(const json& proposal) {
  const json components = proposal_components(proposal);
  if (!numeric_or_none(json_member(components, "market_score"))) return false;
  // The kind is compared in lower case, the lane and role exactly as stored.
  if (platform::lower(proposal_text(proposal, "kind")) == "strategy" &&
      one_of(proposal_text(proposal, "candidate_lane"), kTalkLanes) &&
      one_of(proposal_text(proposal, "role"), kTalkRoles)) {
    return false;
  }
  const json availability = proposal_source_availability(proposal);
  // The stream history is a fallback for a zero count only: content 0 and stream 5 gives 5, but
  // content 1 and stream 5 stays 1 and ends the judgement below.
  long long streams = nested_count(json_member(availability, "content_history"));
  if (streams == 0) streams = nested_count(json_member(availability, "stream_history"));
  if (streams < kMinStreamsForMarketFit) return false;
  const auto fit = numeric_or_none(json_member(components, "channel_fit_score"));
  // With enough streams, a missing channel fit counts as low.
  return !fit || *fit < MIN_DISPLAY_MARKET_CHANNEL_FIT;
}

bool is_displayable_proposal(const json& proposal) {
  // Folded once here, since the quality_detail rules below expect a folded title and do not fold
  // it themselves.
  const std::string title = quality_detail::folded_title(value_text(proposal_metadata_value(proposal, "title")));
  if (title.empty()) return false;
  if (is_low_fit_market_proposal(proposal)) return false;
  const std::string kind = platform::lower(proposal_text(proposal, "kind"));
  // Applies to the kind "title" alone; other kinds may come without score components.
  if (kind == "title" && proposal_components(proposal).empty()) return false;
  if (one_of(kind, kRuleTitleKinds) && quality_detail::legacy_rule_title_cleaned(title)) return false;
  if (quality_detail::generic_announcement_cleaned(title) || quality_detail::other_stream_event_cleaned(title) ||
      quality_detail::broadcast_schedule_cleaned(title)) {
    return false;
  }
  // "Open with viewer reactions to <topic>": the topic alone must say something.
  static const Regex to_word(R"(\bto\s+)", RegexFlags::ignore_case);
  // The first "to" counts: "guide to boss to boss" tests "boss to boss".
  if (const auto m = to_word.search(title); m && is_low_information_keyword(title.substr(m->end()))) return false;
  static const Regex reaction_tail(R"(\s+-\s+live reaction and chat check\Z)", RegexFlags::ignore_case);
  // For kinds outside kRuleTitleKinds the tail is not refused above, so it is cut off and the rest
  // judged as an announcement. With the tail left on, the anchored announcement pattern could not
  // match.
  return !is_generic_announcement_title(reaction_tail.replace_all(title, "", 1));
}

// Same two places as proposal_map, but without the experiment and response containers.
json trend_topic_source_availability(const json& topic) {
  json map = json_object(json_member(topic, "source_availability"));
  if (!map.empty()) return map;
  return json_object(json_member(topic, "source_availability_json"));
}

std::string trend_topic_lane(const json& topic) { return topic_lane(topic, trend_topic_source_availability(topic)); }

// Judges by the topic's values alone and ignores the recorded candidate_lane, unlike
// trend_topic_lane.
std::string classify_trend_topic_lane(const json& topic) {
  return lane_classification(topic, trend_topic_source_availability(topic));
}

bool is_exploratory_trend_topic(const json& topic) {
  return exploratory_topic(topic, trend_topic_source_availability(topic));
}

bool is_displayable_trend_topic(const json& topic) { return topic_show(topic).displayable; }

// Primary topics come first, then exploratory ones, each group in its input order and together
// never above limit.
json select_displayable_trend_topics(const json& topics, long long limit, long long exploratory_limit) {
  json result = json::array();
  if (limit <= 0 || !topics.is_array()) return result;
  // These point into topics, so nothing is copied until a topic is chosen.
  std::vector<const json*> primary, exploratory;
  for (const json& topic : topics) {
    const TopicShow show = topic_show(topic);
    if (!show.displayable) continue;
    (show.exploratory ? exploratory : primary).push_back(&topic);
  }
  // Exploratory topics get their places first. Limit 5, exploratory limit 2 and one exploratory
  // topic reserve 1 place and leave 4 for primary ones. Reserved places are not handed out again:
  // with 3 exploratory topics and 1 primary the result has 3 entries, not 4.
  const auto reserved = static_cast<std::size_t>(
      std::min({std::max<long long>(0, exploratory_limit), static_cast<long long>(exploratory.size()), limit}));
  const std::size_t primary_places = static_cast<std::size_t>(limit) - reserved;
  for (std::size_t i = 0; i < primary.size() && i < primary_places; ++i) result.push_back(*primary[i]);
  for (std::size_t i = 0; i < reserved; ++i) result.push_back(*exploratory[i]);
  return result;
}

}  // namespace corvane::store
