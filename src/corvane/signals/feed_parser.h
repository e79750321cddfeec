#pragma once
// News feeds (RSS 2.0, RSS 1.0 and Atom) read into feed items with one parser.
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "corvane/platform/error.h"

namespace corvane::signals {

// A body that is not well-formed XML. The text is the parser's own with the place:
// "not well-formed (invalid token): line 1, column 5".
class FeedParseError : public corvane::Error {
 public:
  using corvane::Error::Error;
};

inline constexpr std::string_view RSS1_NAMESPACE = "http://purl.org/rss/1.0/";
inline constexpr std::string_view ATOM_NAMESPACE = "http://www.w3.org/2005/Atom";
inline constexpr std::string_view DUBLIN_CORE_NAMESPACE = "http://purl.org/dc/elements/1.1/";

// The feed items of a document, RSS items first, then Atom entries: each
// {title (cleaned, never empty), url (as found, or null), published_at (as found,
// or null), body_text (cleaned, "" when none), author (cleaned, or null)}. Items
// without title text are left out. Throws FeedParseError for malformed XML.
// The charset is the one the XML declaration names, else the `content_type`'s
// charset parameter (any charset ICU knows); text not valid in it, or a charset
// nobody knows, is a FeedParseError too.
std::vector<nlohmann::json> parse_rss_items(std::string_view xml, std::string_view content_type = {});

}  // namespace corvane::signals
