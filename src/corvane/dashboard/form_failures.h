#pragma once
// A form action that failed, as a browser is answered: sent back to the page the
// form is on, which shows what could not be done and the operation's message.
#include <string>

#include "corvane/platform/http_server.h"

namespace corvane::dashboard {

// A 303 to the form's page with the kept message (message_pages.h).
platform::HttpServerResponse send_back(const platform::HttpServerRequest& request, const std::string& message);

// The message of a refusal a route answered: the JSON refusal's error (or a
// status result's reason), else the status line's text.
std::string refusal_message(const platform::HttpServerResponse& response);

}  // namespace corvane::dashboard
