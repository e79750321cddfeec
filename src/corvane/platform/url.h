#pragma once
// Percent-encoding, query strings and form bodies, with the rules of the web
// services the program talks to: unreserved characters (letters, digits, "-._~")
// stay, every other byte of the UTF-8 text becomes %XX with upper-case digits.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace corvane::platform {

using QueryItems = std::vector<std::pair<std::string, std::string>>;

// Percent-encodes every byte except the unreserved ones and those in `safe`
// (for a path, pass "/").
std::string percent_encode(std::string_view text, std::string_view safe = "");

// As percent_encode with nothing safe, but a blank becomes "+" (form encoding).
std::string form_quote(std::string_view text);

// "k=v&k2=v2" with form-quoted names and values, in the given order; a name given
// twice is sent twice.
std::string form_encode(const QueryItems& items);

// The address with the form-encoded items as its query: "?" or, when the address
// already has a query, "&" between them. No items leave the address unchanged.
std::string build_url(std::string_view base, const QueryItems& items);

// Decodes %XX escapes (a malformed escape stays as it is); with `plus_as_space`
// also "+" as a blank. The result is the raw bytes, not checked for UTF-8.
std::string percent_decode(std::string_view text, bool plus_as_space = false);

// A query string or form body as ordered (name, value) pairs, split on "&", with
// "+" as a blank and escapes decoded. Fields without "=" read as an empty value;
// fields with an empty value are dropped unless `keep_blank_values`.
QueryItems parse_query(std::string_view text, bool keep_blank_values = false);

}  // namespace corvane::platform
