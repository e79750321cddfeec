#include "corvane/shorts/review_score.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include <fmt/format.h>

#include "corvane/platform/clock.h"
#include "corvane/platform/unicode.h"
#include "corvane/store/timeutil.h"
#include "corvane/store/values.h"

namespace corvane::shorts {
namespace {

using nlohmann::json;

using store::json_member;

std::string text_of(const json& value) { return value.is_string() ? value.get<std::string>() : std::string(); }

std::optional<double> readable_float(const json& value) {
  if (value.is_number()) {
    double v = value.get<double>();
    if (std::isfinite(v)) return v;
    return std::nullopt;
  }
  if (value.is_string()) {
    std::string s(platform::strip(value.get_ref<const std::string&>()));
    if (s.empty()) return std::nullopt;
    char* end = nullptr;
    double v = std::strtod(s.c_str(), &end);
    if (end == s.c_str() + s.size() && std::isfinite(v)) return v;
  }
  return std::nullopt;
}

// Only true whole numbers count, as an integer test on the stored value does.
std::optional<long long> exact_int(const json& value) {
  if (value.is_number_integer()) return value.get<long long>();
  return std::nullopt;
}

bool contains_any(std::string_view text, std::initializer_list<std::string_view> needles) {
  for (auto n : needles) {
    if (text.find(n) != std::string_view::npos) return true;
  }
  return false;
}

bool ends_with_any(std::string_view text, std::initializer_list<std::string_view> needles) {
  for (auto n : needles) {
    if (text.size() >= n.size() && text.substr(text.size() - n.size()) == n) return true;
  }
  return false;
}

std::size_t count_of(std::string_view text, std::string_view needle) {
  std::size_t count = 0;
  for (std::size_t pos = text.find(needle); pos != std::string_view::npos; pos = text.find(needle, pos + needle.size())) {
    ++count;
  }
  return count;
}

bool transcript_observed(const json& transcript) {
  return transcript.is_object() && json_member(transcript, "status") == "observed";
}

// true, false or unknown: the quality gate's verdict on a transcript.
std::optional<bool> quality_acceptable(const json& transcript) {
  const json& acceptable = json_member(json_member(transcript, "quality"), "acceptable");
  if (acceptable.is_boolean()) return acceptable.get<bool>();
  return std::nullopt;
}

std::string alignment_status(const json& transcript, const char* key) {
  return text_of(json_member(json_member(transcript, key), "status"));
}

bool history_available(const json& history) {
  auto sample = exact_int(json_member(history, "sample_size"));
  return json_member(history, "status") == "available" && sample && *sample >= 3;
}

}  // namespace

double clamp(double value, double low, double high) { return std::max(low, std::min(high, value)); }

namespace {
long long whole_seconds(const json& seconds) {
  auto v = readable_float(seconds);
  if (!v) return 0;
  double t = std::trunc(*v);
  if (t <= 0) return 0;
  return t > 9e15 ? 9'000'000'000'000'000LL : static_cast<long long>(t);
}
}  // namespace

std::string format_offset(const json& seconds) {
  long long s = whole_seconds(seconds);
  return fmt::format("{:02d}:{:02d}:{:02d}", s / 3600, (s % 3600) / 60, s % 60);
}

json vod_timestamp_url(const json& address, const json& seconds) {
  std::string url = text_of(address);
  if (url.empty()) return nullptr;
  long long s = whole_seconds(seconds);
  return url + fmt::format("?t={}h{}m{}s", s / 3600, (s % 3600) / 60, s % 60);
}

std::string clean_candidate_title(std::string_view text) {
  std::string collapsed = platform::collapse_whitespace(text);
  return std::string(platform::truncate_code_points(collapsed, 120));
}

bool candidate_title_is_low_information(std::string_view text) {
  std::string normalized = platform::nfkc(text);
  std::string kept;
  for (char32_t c : platform::to_code_points(platform::strip(normalized))) {
    if (platform::is_word_char(c)) platform::append_utf8(kept, c);
  }
  if (platform::code_point_length(kept) <= 4) return true;
  const std::string folded = platform::casefold(kept);
  for (std::string_view word : {"clip", "test", "untitled", "無題", "切り抜き"}) {
    if (folded == word) return true;
  }
  return false;
}

json explainable_short_score(const json& candidate) {
  const json& evidence = json_member(candidate, "evidence");
  const json& transcript = json_member(evidence, "speech_transcript");
  std::optional<std::string> speech;
  if (transcript_observed(transcript) && quality_acceptable(transcript) == true) {
    speech = platform::collapse_whitespace(text_of(json_member(transcript, "text")));
  }
  const std::string source_kind = text_of(json_member(candidate, "source_kind"));
  std::array<std::optional<double>, 7> axes;

  const std::string title = platform::collapse_whitespace(text_of(json_member(candidate, "title")));
  if (!title.empty()) {
    double hook = candidate_title_is_low_information(title) ? 0.35 : 0.58;
    std::size_t length = platform::code_point_length(title);
    if (length >= 8 && length <= 70) hook += 0.12;
    if (contains_any(title, {"!", "?", "！", "？", "初", "成功", "失敗", "驚", "笑", "神", "予想外", "まさか"})) hook += 0.10;
    if (speech) hook += 0.08;
    axes[0] = clamp(hook, 0.0, 1.0);
  }
  if (speech) {
    const std::string& s = *speech;
    double length_part = clamp(static_cast<double>(platform::code_point_length(s)) / 140.0, 0.25, 1.0);
    double ending = (ends_with_any(s, {"。", ".", "!", "！", "?", "？"}) ||
                     contains_any(s, {"できた", "だった", "ました", "成功", "失敗"}))
                        ? 1.0
                        : 0.55;
    std::size_t marks = 0;
    for (std::string_view m : {"。", ".", "!", "！", "?", "？"}) marks += count_of(s, m);
    double structure = marks >= 2 ? 1.0 : (marks == 1 ? 0.7 : 0.45);
    axes[1] = 0.45 * length_part + 0.30 * ending + 0.25 * structure;
  }
  if (auto count = exact_int(json_member(evidence, "message_count"))) {
    axes[2] = clamp(std::log1p(static_cast<double>(std::max(0LL, *count))) / std::log(51.0), 0.0, 1.0);
  } else if (auto views = exact_int(json_member(evidence, "view_count"))) {
    axes[2] = clamp(std::log10(static_cast<double>(std::max(1LL, *views)) + 1.0) / 4.0, 0.0, 1.0);
  } else if (source_kind == "viewer_clip" || source_kind == "chat_peak") {
    if (auto signal = readable_float(json_member(candidate, "score"))) axes[2] = clamp(*signal, 0.0, 1.0);
  }
  const json& media = json_member(evidence, "media_signals");
  if (json_member(media, "status") == "observed") {
    if (auto v = readable_float(json_member(media, "audio_emotion_score")); v && json_member(media, "audio_emotion_score").is_number()) {
      axes[3] = clamp(*v, 0.0, 1.0);
    }
    if (auto v = readable_float(json_member(media, "visual_activity_score")); v && json_member(media, "visual_activity_score").is_number()) {
      axes[4] = clamp(*v, 0.0, 1.0);
    }
  }
  const json& match = json_member(evidence, "conversation_card_match");
  if (json_member(match, "status") == "supported") {
    if (auto v = readable_float(json_member(match, "match_score"))) axes[5] = clamp(*v, 0.0, 1.0);
  }
  const json* history = &json_member(evidence, "conversation_card_outcome_history");
  if (!history_available(*history)) history = &json_member(evidence, "outcome_history");
  if (history_available(*history)) {
    if (auto v = readable_float(json_member(*history, "score"))) axes[6] = clamp(*v, 0.0, 1.0);
  }

  double total_weight = 0.0, observed_weight = 0.0, weighted = 0.0;
  int observed = 0;
  json components = json::object(), weights = json::object(), missing = json::array();
  for (std::size_t i = 0; i < axes.size(); ++i) {
    const auto& [name, weight] = SHORT_SCORE_AXIS_WEIGHTS[i];
    total_weight += weight;
    weights[name] = weight;
    if (axes[i]) {
      double value = store::round_to(*axes[i], 4);
      components[name] = value;
      observed_weight += weight;
      weighted += weight * value;
      ++observed;
    } else {
      components[name] = nullptr;
      missing.push_back(name);
    }
  }
  const double coverage = observed_weight / total_weight;
  json score = nullptr;
  double confidence = 0.0;
  if (observed > 0) {
    score = store::round_to(weighted / observed_weight, 4);
    double candidate_confidence = clamp(readable_float(json_member(candidate, "confidence")).value_or(0.0), 0.0, 1.0);
    confidence = store::round_to(0.6 * candidate_confidence + 0.4 * coverage, 4);
  }
  return json{{"score", score},
              {"confidence", confidence},
              {"coverage", store::round_to(coverage, 4)},
              {"observed_axes", observed},
              {"missing_axes", missing},
              {"components", components},
              {"weights", weights}};
}

json candidate_review_score(const json& candidate, std::optional<std::int64_t> reference_micros) {
  json multi = explainable_short_score(candidate);
  auto signal = readable_float(json_member(candidate, "score"));
  if (!signal) {
    return json{{"review_score", nullptr},
                {"review_status", "unscored"},
                {"multi_axis_score", multi},
                {"review_components",
                 {{"signal_score", nullptr}, {"content_adjustment", nullptr}, {"freshness_adjustment", nullptr}}}};
  }
  const json& evidence = json_member(candidate, "evidence");
  const json& transcript = json_member(evidence, "speech_transcript");
  const std::string source_kind = text_of(json_member(candidate, "source_kind"));
  std::string status;
  double content = 0.0;
  if (transcript_observed(transcript)) {
    const std::string context = alignment_status(transcript, "context_alignment");
    const std::string title_alignment = alignment_status(transcript, "title_alignment");
    if (quality_acceptable(transcript) == false) {
      status = "transcript_unreliable", content = -0.25;
    } else if (!platform::strip(text_of(json_member(candidate, "transcript_preview"))).empty() && context == "unverified") {
      status = "content_conflict", content = -0.20;
    } else if (context == "supported") {
      status = "content_supported", content = 0.03;
    } else if (title_alignment == "unverified") {
      status = "title_unverified", content = -0.08;
    } else if ((title_alignment.empty() || title_alignment == "unobserved") &&
               candidate_title_is_low_information(text_of(json_member(candidate, "title")))) {
      status = "title_low_information", content = -0.14;
    } else {
      status = "speech_observed";
    }
  } else if (json_member(json_member(evidence, "speech_transcription_error"), "retryable") == false) {
    status = "transcription_unavailable", content = -0.16;
  } else {
    status = "content_unverified";
    content = source_kind == "viewer_clip" ? -0.04 : (source_kind == "chat_peak" ? -0.08 : 0.0);
  }

  std::string freshness = "unknown";
  double freshness_adjustment = -0.10;
  const std::string created_text = text_of(json_member(candidate, "vod_created_at"));
  if (auto created = store::parse_iso(created_text.empty() ? std::nullopt : std::optional<std::string_view>(created_text))) {
    const std::int64_t reference = reference_micros.value_or(platform::wall_now_micros());
    double days = std::max(0.0, static_cast<double>(reference - created->micros) / 86'400'000'000.0);
    if (days <= 1) freshness = "today", freshness_adjustment = 0.0;
    else if (days <= 3) freshness = "recent", freshness_adjustment = -0.03;
    else if (days <= 7) freshness = "aging", freshness_adjustment = -0.08;
    else freshness = "stale", freshness_adjustment = -0.20;
  }

  const double legacy = clamp(*signal + content + freshness_adjustment, 0.0, 1.0);
  double weight = 0.0;
  double review = legacy;
  if (!multi["score"].is_null() && multi["observed_axes"].get<int>() >= 2) {
    weight = std::min(0.35, 0.10 + 0.25 * multi["coverage"].get<double>());
    review = clamp((1 - weight) * *signal + weight * multi["score"].get<double>() + content + freshness_adjustment, 0.0, 1.0);
  }
  return json{{"review_score", store::round_to(review, 4)},
              {"review_status", status},
              {"freshness_status", freshness},
              {"multi_axis_score", multi},
              {"review_components",
               {{"signal_score", store::round_to(*signal, 4)},
                {"content_adjustment", store::round_to(content, 4)},
                {"freshness_adjustment", store::round_to(freshness_adjustment, 4)},
                {"legacy_review_score", store::round_to(legacy, 4)},
                {"multi_axis_signal_weight", store::round_to(weight, 4)},
                {"review_score", store::round_to(review, 4)}}}};
}

bool candidate_is_recommended(const json& review) {
  const json& score = json_member(review, "review_score");
  if (!score.is_number() || score.get<double>() < MIN_RECOMMENDED_REVIEW_SCORE) return false;
  const std::string status = text_of(json_member(review, "review_status"));
  for (std::string_view refused :
       {"content_conflict", "title_low_information", "title_unverified", "transcription_unavailable", "transcript_unreliable"}) {
    if (status == refused) return false;
  }
  return true;
}

}  // namespace corvane::shorts
