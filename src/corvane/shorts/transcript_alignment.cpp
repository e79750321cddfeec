#include "corvane/shorts/transcript_alignment.h"

#include <algorithm>
#include <vector>

#include "corvane/platform/unicode.h"
#include "corvane/store/values.h"

namespace corvane::shorts {
namespace {

using nlohmann::json;

bool is_ascii_term_start(char32_t c) { return (c >= U'a' && c <= U'z') || (c >= U'0' && c <= U'9'); }

bool is_ascii_term_char(char32_t c) {
  return is_ascii_term_start(c) || c == U'_' || c == U'+' || c == U'#' || c == U'.' || c == U'-';
}

bool is_japanese_term_char(char32_t c) {
  return (c >= 0x3041 && c <= 0x3093) || (c >= 0x4E00 && c <= 0x9FAF) || c == 0x3005 || c == 0x30FC;
}

// A clip id given as text or a number, trimmed; empty when absent.
std::string clip_id_text(const json& value) {
  if (value.is_string()) {
    return std::string(platform::strip(value.get_ref<const std::string&>()));
  }
  if (value.is_number_integer()) {
    return value.dump();
  }
  return {};
}

using store::json_member;

}  // namespace

std::set<std::string> alignment_terms(std::string_view text) {
  std::u32string cps = platform::to_code_points(platform::casefold(platform::nfkc(text)));
  for (char32_t& c : cps) {
    if (c >= 0x30A1 && c <= 0x30F6) {
      c -= 0x60;
    }
  }
  std::set<std::string> terms;
  const std::size_t n = cps.size();
  // ASCII runs: a start character then the longest tail; shorter than 3 gives nothing
  // and the scan resumes after the first character, as a left-to-right search would.
  for (std::size_t i = 0; i < n;) {
    if (!is_ascii_term_start(cps[i])) {
      ++i;
      continue;
    }
    std::size_t end = i + 1;
    while (end < n && is_ascii_term_char(cps[end])) {
      ++end;
    }
    if (end - i >= 3) {
      terms.insert(platform::to_utf8(std::u32string_view(cps).substr(i, end - i)));
      i = end;
    } else {
      ++i;
    }
  }
  for (std::size_t i = 0; i < n;) {
    if (!is_japanese_term_char(cps[i])) {
      ++i;
      continue;
    }
    std::size_t end = i;
    while (end < n && is_japanese_term_char(cps[end])) {
      ++end;
    }
    const std::size_t run = end - i;
    if (run >= 3) {
      for (std::size_t len = 3; len <= 6 && len <= run; ++len) {
        for (std::size_t start = i; start + len <= end; ++start) {
          terms.insert(platform::to_utf8(std::u32string_view(cps).substr(start, len)));
        }
      }
    }
    i = end;
  }
  return terms;
}

json transcript_chat_alignment(std::string_view transcript_text, std::string_view reference_text) {
  const auto reference = alignment_terms(reference_text);
  if (reference.empty()) {
    return json{{"status", "unobserved"},
                {"score", nullptr},
                {"shared_terms", json::array()},
                {"version", TRANSCRIPT_ALIGNMENT_VERSION}};
  }
  const auto transcript = alignment_terms(transcript_text);
  if (transcript.empty()) {
    return json{{"status", "unverified"},
                {"score", 0.0},
                {"shared_terms", json::array()},
                {"version", TRANSCRIPT_ALIGNMENT_VERSION}};
  }
  std::vector<std::pair<std::size_t, std::string>> shared;
  for (const auto& term : transcript) {
    if (reference.count(term) != 0) {
      shared.emplace_back(platform::code_point_length(term), term);
    }
  }
  // Longest first; UTF-8 byte order is code-point order for equal lengths.
  std::sort(shared.begin(), shared.end(), [](const auto& a, const auto& b) {
    return a.first != b.first ? a.first > b.first : a.second < b.second;
  });
  const std::size_t smaller = std::max<std::size_t>(1, std::min(transcript.size(), reference.size()));
  const double score = static_cast<double>(shared.size()) / static_cast<double>(smaller);
  const std::size_t longest = shared.empty() ? 0 : shared.front().first;
  const bool supported =
      !shared.empty() && ((longest >= 4 && score >= 0.05) || (longest >= 6 && score >= 0.02));
  json shown = json::array();
  for (std::size_t i = 0; i < shared.size() && i < 8; ++i) {
    shown.push_back(shared[i].second);
  }
  return json{{"status", supported ? "supported" : "unverified"},
              {"score", store::round_to(score, 3)},
              {"shared_terms", std::move(shown)},
              {"version", TRANSCRIPT_ALIGNMENT_VERSION}};
}

bool transcript_alignment_is_current(const json& value) {
  if (!value.is_object()) {
    return false;
  }
  auto it = value.find("version");
  return it != value.end() && it->is_number() && !it->is_number_float() &&
         it->get<long long>() == TRANSCRIPT_ALIGNMENT_VERSION;
}

std::string speech_transcript_text(const json& transcript) {
  const json& segments = json_member(transcript, "segments");
  if (!segments.is_array()) {
    return {};
  }
  std::string out;
  for (const auto& segment : segments) {
    const json& text = json_member(segment, "text");
    if (!text.is_string()) {
      continue;
    }
    std::string piece = platform::collapse_whitespace(text.get_ref<const std::string&>());
    if (piece.empty()) {
      continue;
    }
    if (!out.empty()) {
      out += ' ';
    }
    out += piece;
  }
  return out;
}

json existing_candidate_clip_id(const json& candidate, const json& evidence) {
  for (const std::string& id : {clip_id_text(json_member(candidate, "platform_clip_id")),
                                clip_id_text(json_member(evidence, "clip_id")),
                                clip_id_text(json_member(json_member(evidence, "speech_transcription_error"), "clip_id"))}) {
    if (!id.empty()) {
      return id;
    }
  }
  const json& overlaps = json_member(evidence, "overlap_signals");
  if (overlaps.is_array()) {
    for (const auto& signal : overlaps) {
      std::string id = clip_id_text(json_member(signal, "clip_id"));
      if (!id.empty()) {
        return id;
      }
    }
  }
  return nullptr;
}

}  // namespace corvane::shorts
