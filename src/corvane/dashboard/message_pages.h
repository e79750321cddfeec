#pragma once
// What a browser is shown when something goes wrong: the server's error answers
// (an unknown address, a refused form, a request it cannot read) as pages in the
// dashboard's own style with a way back, and the message of a form post that
// failed, kept for the page the post is sent back to.
#include <optional>
#include <string>
#include <string_view>

#include "corvane/platform/http_server.h"

namespace corvane::dashboard {

// A failed form action as the page it returns to shows it: what could not be
// done, in Japanese, and the operation's own message.
struct FormMessage {
  std::string lead;
  std::string message;
  std::string section;  // the place on the page the form is in ("#competitors"), or ""
};

// Keeps the message for the page a failed form post redirects to, so that
// reloading that page shows it again instead of posting again; returns its id.
// Messages live in this process for 30 minutes (at most 256 at a time).
std::string keep_form_message(FormMessage message);
std::optional<FormMessage> kept_form_message(std::string_view id);

// Whether the request is a browser's: its Accept names text/html. Other clients
// (scripts, tests, anything asking for JSON) keep the JSON and plain answers.
bool wants_page(const platform::HttpServerRequest& request);

// Where a failed form post sends the browser: `location` with "message=<id>" added
// to its query; on the dashboard page the fragment becomes the notice's own
// ("#form-message"), since the notice stands at the top.
std::string with_message(std::string_view location, std::string_view id);

// HTML: the notice a page shows for a kept message, with a link back to the
// form's place.
std::string render_form_message(const FormMessage& message);

// The whole error page of a status and the server's own (English) message: a
// Japanese heading, what happened and what to do, the message where it adds a
// detail, and a link back to the dashboard.
std::string render_error_page(int status, std::string_view message);

// Response hook: a standard error answer of the server becomes the error page
// above; every other answer is left as it is. The status and the reason phrase
// stay what the server wrote.
void use_dashboard_error_pages(const platform::HttpServerRequest* request, platform::HttpServerResponse& response);

}  // namespace corvane::dashboard
