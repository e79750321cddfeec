/*
 * Reads loosely typed JSON and database values as optional text, and measures the time between
 * instants that may lack an offset. The JSON readers all end in `json_text`, so null and missing
 * keys both come out as nothing, while an empty string survives except through `trimmed_text`.
 */
#include "corvane/twitch/stream_values.h"

#include "corvane/platform/unicode.h"
#include "corvane/store/json.h"

namespace corvane::twitch::detail {

std::optional<std::string> json_text(const nlohmann::json& value) {
  if (value.is_null()) return std::nullopt;
  // Returned directly, since dumping a string would add quotes and escapes.
  if (value.is_string()) return value.get<std::string>();
  return store::json_dumps(value);
}

std::optional<std::string> trimmed_text(const nlohmann::json& value) {
  auto text = json_text(value);
  if (!text) return std::nullopt;
  std::string trimmed(platform::strip(*text));
  if (trimmed.empty()) return std::nullopt;
  return trimmed;
}

std::optional<std::string> field_text(const nlohmann::json& record, std::string_view key) {
  if (!record.is_object()) return std::nullopt;
  auto it = record.find(key);
  if (it == record.end()) return std::nullopt;
  return json_text(*it);
}

std::optional<std::string> value_text(const store::Value& value) {
  switch (value.kind()) {
    case store::Value::Kind::Null:
      return std::nullopt;
    case store::Value::Kind::Text:
      return value.as_text();
    case store::Value::Kind::Integer:
      return std::to_string(value.as_int());
    case store::Value::Kind::Real:
      return store::json_dumps(value.as_double());
    case store::Value::Kind::Blob: {
      const auto& bytes = value.as_blob();
      return std::string(bytes.begin(), bytes.end());
    }
  }
  return std::nullopt;
}

namespace {
// Microseconds since the epoch, a naive time read in `other`'s offset.
std::int64_t utc_micros_beside(const store::Instant& t, const store::Instant& other) {
  // Two naive times are compared as they stand. A naive 20:00 beside 20:00+02:00 loses 7200
  // seconds and becomes 18:00 UTC, so the two are equal.
  if (!t.is_naive() || other.is_naive()) return t.micros;
  // Widened before multiplying, as 7200 times 1,000,000 already exceeds 32 bits.
  return t.micros - static_cast<std::int64_t>(*other.offset_seconds) * 1'000'000;
}
}  // namespace

double seconds_after(const store::Instant& later, const store::Instant& earlier) {
  const std::int64_t a = utc_micros_beside(later, earlier);
  const std::int64_t b = utc_micros_beside(earlier, later);
  return static_cast<double>(a - b) / 1e6;
}

}  // namespace corvane::twitch::detail
