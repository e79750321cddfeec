#pragma once
// The class name of a failure, as the missing-data details record it.
#include <exception>
#include <string>

namespace corvane::platform {

// The failure's own class name without its namespaces ("ValueError", "StoreError").
std::string error_type_name(const std::exception& error);

}  // namespace corvane::platform
