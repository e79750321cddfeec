#pragma once
// The route table of the dashboard server.
#include <nlohmann/json.hpp>

#include "corvane/dashboard/request_protection.h"
#include "corvane/dashboard/service.h"
#include "corvane/platform/http_server.h"

namespace corvane::dashboard {

// The import notice the page shows after the text-import action redirected:
// {status, stream_rows, notification_rows, outcome_applied}, or an empty map.
nlohmann::json dashboard_import_result(const FormParams& query);

platform::HttpServerResponse handle_get(const platform::HttpServerRequest& request, const ServiceContext& context);
// The form-post token and Origin are checked before any action is looked up.
platform::HttpServerResponse handle_post(const platform::HttpServerRequest& request, const ServiceContext& context);
platform::HttpServerResponse route_request(const platform::HttpServerRequest& request, const ServiceContext& context);

}  // namespace corvane::dashboard
