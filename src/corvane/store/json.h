#pragma once
// Canonical JSON text: the one form in which every "_json" column and stored payload
// is written, so equal values give equal text.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace corvane::store {

// Writes `value` canonically: object keys sorted by code point at every depth,
// separators "," and ":" without blanks, non-ASCII text unescaped, control
// characters escaped, floats in their shortest round-trip form (1.0, 1e-05, 1e+16),
// NaN and the infinities as NaN, Infinity and -Infinity. Invalid UTF-8 in a text
// or key never fails: each ill-formed byte sequence is written as U+FFFD. Binary
// values are written as arrays of their bytes. Never throws except on allocation.
std::string json_dumps(const nlohmann::json& value);

// Appends the canonical text of `value` to `out` (no intermediate copy).
void json_dump_to(std::string& out, const nlohmann::json& value);

// The canonical text laid out for reading: one item a line, two blanks an indent,
// ": " after keys, then a line end. Key order, numbers and texts are the canonical
// writer's.
std::string json_dumps_indented(const nlohmann::json& value);

// Parses strict JSON text of any top-level value, also accepting the bare words
// NaN, Infinity and -Infinity; a repeated key keeps its last value; invalid UTF-8
// inside texts becomes U+FFFD, as do lone surrogate escapes. Returns nothing for
// malformed text (empty text, trailing data, nesting deeper than 1000 levels).
std::optional<nlohmann::json> try_json_loads(std::string_view text);

// The stored-JSON reader: the parsed value, or `fallback` when the text is absent,
// empty or malformed. The text "null" gives null, not the fallback. Never throws.
nlohmann::json json_loads(std::optional<std::string_view> text,
                          nlohmann::json fallback = nullptr);

// A whole number beyond 64 bits has no nlohmann number type that keeps it: the
// reader holds its digits as a binary value of this subtype, and the writer gives
// them back as they were read (123456789012345678901234567890 stays so, not a float).
inline constexpr std::uint64_t BIG_INTEGER_SUBTYPE = 0x6269676e;  // "bign"
bool is_big_integer(const nlohmann::json& value);

// A large document read piece by piece: the whole text is checked as try_json_loads
// checks it, but only the top level is taken apart, into the text of each list
// element or map member (the last of a repeated key), each of which try_json_loads
// then reads by itself. Nothing for malformed text.
struct JsonOutline {
  enum class Kind { list, map, other };
  Kind kind = Kind::other;
  std::vector<std::string> keys;         // a map's keys, in order of first appearance
  std::vector<std::string_view> items;   // list elements, or the values of `keys`
};
std::optional<JsonOutline> outline_json(std::string_view text);

}  // namespace corvane::store
