#pragma once
// Internal helpers of the quality rules: fast trims over UTF-8 and the title rules
// on a title that is already cleaned, so one classification cleans a title once.
#include <string>
#include <string_view>

namespace corvane::store::quality_detail {

// str.strip() / str.rstrip(): scans from both ends only, never the whole text.
std::string_view trim_space(std::string_view text);
std::string_view rtrim_space(std::string_view text);
// str.strip(chars) for a set of code points.
std::string_view strip_set(std::string_view text, std::u32string_view set);
// Each white-space character removed.
std::string without_white_space(std::string_view text);

// A title as the rules test it: width and compatibility forms folded (NFKC, so
// "ＤＬＣ" and "ｹﾞｰﾑ実況" read as "DLC" and "ゲーム実況"), then cleaned. Only
// for testing: what is stored and shown keeps its own forms.
std::string folded_title(std::string_view title);

// The title rules on a folded title (folded_title already applied).
bool low_information_title_cleaned(std::string_view cleaned);
bool generic_announcement_cleaned(std::string_view cleaned);
bool other_stream_event_cleaned(std::string_view cleaned);
bool broadcast_schedule_cleaned(std::string_view cleaned);
bool news_aggregator_video_cleaned(std::string_view cleaned);
bool legacy_rule_title_cleaned(std::string_view cleaned);

}  // namespace corvane::store::quality_detail
