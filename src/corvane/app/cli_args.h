#pragma once
// Reading parsed option values in handlers: an option the command line left out is
// null, so each reader says what absence means.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "corvane/app/cli_parser.h"

namespace corvane::app {

// The text value, or nothing when the option was not given.
inline std::optional<std::string> text_arg(const Args& args, const char* name) {
  const auto found = args.find(name);
  if (found == args.end() || !found->is_string()) return std::nullopt;
  return found->get<std::string>();
}

inline std::int64_t int_arg(const Args& args, const char* name, std::int64_t fallback) {
  const auto found = args.find(name);
  if (found == args.end() || !found->is_number_integer()) return fallback;
  return found->get<std::int64_t>();
}

inline std::optional<std::int64_t> optional_int_arg(const Args& args, const char* name) {
  const auto found = args.find(name);
  if (found == args.end() || !found->is_number_integer()) return std::nullopt;
  return found->get<std::int64_t>();
}

inline bool flag_arg(const Args& args, const char* name) {
  const auto found = args.find(name);
  return found != args.end() && found->is_boolean() && found->get<bool>();
}

inline std::vector<std::string> list_arg(const Args& args, const char* name) {
  std::vector<std::string> out;
  const auto found = args.find(name);
  if (found == args.end() || !found->is_array()) return out;
  for (const auto& item : *found) {
    if (item.is_string()) out.push_back(item.get<std::string>());
  }
  return out;
}

}  // namespace corvane::app
