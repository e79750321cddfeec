#pragma once
// An ordered list of HTTP header fields, as sent or received. Order and repeats
// are kept; lookups compare names without regard to ASCII letter case.
#include <cstddef>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::platform {

struct HttpHeader {
  std::string name;
  std::string value;
  bool operator==(const HttpHeader&) const = default;
};

bool iequals_ascii(std::string_view a, std::string_view b);

class HttpHeaders {
 public:
  HttpHeaders() = default;
  HttpHeaders(std::initializer_list<HttpHeader> fields) : fields_(fields) {}

  // Appends a field, keeping any earlier one of the same name.
  void add(std::string name, std::string value);
  // Replaces every field of that name by one field (placed where the first was).
  void set(std::string_view name, std::string value);
  // Appends a blank and `text` to the last field's value (a folded header line).
  void continue_last(std::string_view text);
  // Removes every field of that name; returns how many went.
  std::size_t remove(std::string_view name);

  // The first field of that name.
  std::optional<std::string> get(std::string_view name) const;
  std::string get_or(std::string_view name, std::string_view fallback) const;
  std::vector<std::string> get_all(std::string_view name) const;
  bool contains(std::string_view name) const;

  const std::vector<HttpHeader>& fields() const { return fields_; }
  std::size_t size() const { return fields_.size(); }
  bool empty() const { return fields_.empty(); }
  auto begin() const { return fields_.begin(); }
  auto end() const { return fields_.end(); }
  bool operator==(const HttpHeaders&) const = default;

 private:
  std::vector<HttpHeader> fields_;
};

}  // namespace corvane::platform
