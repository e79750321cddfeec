#pragma once
// Helpers the service's loops share across its source files.
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "corvane/dashboard/service.h"

namespace corvane::dashboard::service_detail {

// Background lines come from several threads; each is written whole and flushed.
void print_line(const std::string& line);
const nlohmann::json& member(const nlohmann::json& record, std::string_view key);
// A string as it is, null as "", anything else as its JSON text.
std::string text_of(const nlohmann::json& value);
std::int64_t count_of(const nlohmann::json& value);
// The monitor's sample interval: the live sample seconds, at least 10.
std::int64_t sample_seconds(const ServiceOptions& options);

}  // namespace corvane::dashboard::service_detail
