#include "corvane/reports/formatters.h"

#include <gtest/gtest.h>

namespace corvane::reports {
namespace {

using nlohmann::json;

TEST(Formatters, NumbersPercentagesDurationsAndScores) {
  const struct {
    json value;
    const char* number;
    const char* percent;
    const char* duration;
  } cases[] = {
      {12, "12", "12.0%", "0m"},
      {12.34, "12.3", "12.3%", "0m"},
      {0.5, "0.5", "50.0%", "0m"},
      {1, "1", "100.0%", "0m"},
      {1.5, "1.5", "1.5%", "0m"},
      {0.005, "0.0", "0.5%", "0m"},
      {100, "100", "100.0%", "1m"},
      {-0.3, "-0.3", "-30.0%", "0m"},
      {59, "59", "59.0%", "0m"},
      {3599, "3599", "3599.0%", "59m"},
      {3600, "3600", "3600.0%", "1h00m"},
      {7500.9, "7500.9", "7500.9%", "2h05m"},
      {"14", "14", "14.0%", "0m"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.dump());
    EXPECT_EQ(format_number(c.value), c.number);
    EXPECT_EQ(format_percent(c.value), c.percent);
    EXPECT_EQ(format_duration(c.value), c.duration);
  }
  for (const json& absent : {json(nullptr), json("n/a"), json::array()}) {
    EXPECT_FALSE(format_number(absent));
    EXPECT_FALSE(format_percent(absent));
    EXPECT_FALSE(format_duration(absent));
    EXPECT_EQ(format_score_component(absent), "missing");
    EXPECT_EQ(format_signed_score(absent), "missing");
  }
  EXPECT_EQ(format_signed_score(0.123), "+12.3%");
  EXPECT_EQ(format_signed_score(0), "+0.0%");
  EXPECT_EQ(format_signed_score(-0.05), "-5.0%");
  EXPECT_EQ(format_score_component(0.5), "0.50");

  std::vector<std::string> metrics;
  append_metric(metrics, "sent", json(120));
  append_metric(metrics, "opened", json(nullptr));
  append_metric(metrics, "rate", json(0.25));
  append_metric(metrics, "label", json("x"));
  EXPECT_EQ(metrics, (std::vector<std::string>{"sent=120", "rate=0.25", "label=x"}));
}

TEST(Formatters, CollectionStatusLines) {
  const json counts = {{"chat_messages_unlinked", 7}, {"chat_messages_linkable", 2}, {"chat_messages_ambiguous", "1"},
                       {"eventsub_events_applied", 5}, {"eventsub_events_errors", 1}};
  EXPECT_EQ(format_unlinked_chat_status(counts),
            "unlinked Twitch chat: total=7 safely_linkable=2 no_matching_session=0 ambiguous=1 invalid_time=0");
  EXPECT_EQ(format_eventsub_projection_status(counts),
            "EventSub projection: applied=5 skipped=0 pending=0 errors=1 legacy_unknown=0 skipped_without_reason=0"
            " unlinked_stream_boundaries=0");
}

}  // namespace
}  // namespace corvane::reports
