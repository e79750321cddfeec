// The dashboard's routes: pages, the state document, health, media and the form
// actions. Routes read request values, call one operation and turn its result or
// refusal into an answer.
#include "corvane/dashboard/routes.h"

#include <cctype>
#include <charconv>
#include <cstdio>

#include "corvane/dashboard/daily_refresh.h"
#include "corvane/dashboard/form_failures.h"
#include "corvane/dashboard/kept_reader.h"
#include "corvane/dashboard/message_pages.h"
#include "corvane/dashboard/publish_pages.h"
#include "corvane/dashboard/rendering.h"
#include "corvane/dashboard/request_protection.h"
#include "corvane/dashboard/sections_tables.h"
#include "corvane/dashboard/view_model.h"
#include "corvane/dashboard/view_queries.h"
#include "corvane/platform/http_client.h"
#include "corvane/platform/unicode.h"
#include "corvane/platform/url.h"
#include "corvane/reports/daily_report.h"
#include "corvane/shorts/account_connection.h"
#include "corvane/shorts/candidates.h"
#include "corvane/shorts/errors.h"
#include "corvane/shorts/projects.h"
#include "corvane/shorts/publish_jobs.h"
#include "corvane/shorts/tiktok_review.h"
#include "corvane/signals/competitors.h"
#include "corvane/signals/interest_profile.h"
#include "corvane/store/connect.h"
#include "corvane/strategy/ai_status.h"
#include "corvane/strategy/experiments.h"
#include "corvane/strategy/generation.h"
#include "corvane/strategy/outcomes.h"

namespace corvane::dashboard {
namespace {

using nlohmann::json;
using platform::HttpServerRequest;
using platform::HttpServerResponse;

// Gives the first value sent under a name, or nullopt when the name is absent. Query values may
// still be empty strings here; form values can't be, because handle_post drops blanks before any
// action reads them. For an action, nullopt therefore means "missing or left blank".
std::optional<std::string> first(const FormParams& params, const std::string& name) {
  const auto it = params.find(name);
  if (it == params.end() || it->second.empty()) return std::nullopt;
  return it->second.front();
}

// Keeps every value in the order it was sent, for groups such as interest_domain or platform where
// several boxes share one name. An absent name gives an empty vector, so a group with nothing
// ticked is an ordinary value and not an error.
std::vector<std::string> all(const FormParams& params, const std::string& name) {
  const auto it = params.find(name);
  return it == params.end() ? std::vector<std::string>{} : it->second;
}

// Repeated names collect under one key: a=1&a=2 becomes a → ["1", "2"], of which first() reads
// "1". Unlike the form in handle_post, blank values are not removed.
FormParams query_params(const HttpServerRequest& request) {
  FormParams params;
  for (auto& [name, value] : platform::parse_query(request.query)) params[name].push_back(value);
  return params;
}

// Reads a count out of the URL, where a bad value should cost no more than a zero on the page. A
// missing value, "-3", "12abc" and a number too large for long long all become 0.
long long non_negative(const std::optional<std::string>& text) {
  if (!text) return 0;
  long long value = 0;
  // from_chars stops at the first character that isn't a digit without reporting an error, so
  // "12abc" yields 12 with success. Comparing end with the end of the text is what rejects it.
  const auto [end, error] = std::from_chars(text->data(), text->data() + text->size(), value);
  if (error != std::errc() || end != text->data() + text->size() || value < 0) return 0;
  return value;
}

HttpServerResponse redirect(std::string location) { return redirect_response(std::move(location)); }

// The ordered JSON type keeps status ahead of error in the body. The answer reaches a script as it
// stands; for a browser's form post, route_request replaces it with a trip back to the page.
HttpServerResponse json_refusal(const HttpServerRequest& request, std::string_view status, std::string_view message,
                                int code = 409) {
  nlohmann::ordered_json body;
  body["status"] = status;
  body["error"] = message;
  return json_response(request, body, code);
}

// Runs the block on a connection opened for reading and returns whatever the block returns.
// Callers finish their HTML or response inside the block, so the Db reference never has to outlive
// the scope.
template <typename F>
auto read_only(const ServiceContext& context, F&& block) {
  return store::connection_scope(context.db_path, true, std::forward<F>(block));
}

// The writing counterpart of read_only. An exception from the block passes through to the route,
// so a catch placed around this call runs after the scope has been left; an error page must
// therefore open a scope of its own.
template <typename F>
auto read_write(const ServiceContext& context, F&& block) {
  return store::connection_scope(context.db_path, false, std::forward<F>(block));
}

// Comparing the optional directly means an absent parameter is simply unequal to "all" and falls
// to the default limit, as does any other text.
int shorts_limit(const FormParams& query) {
  return first(query, "shorts") == "all" ? EXPANDED_SHORTS_CANDIDATE_LIMIT : DEFAULT_SHORTS_CANDIDATE_LIMIT;
}

HttpServerResponse missing_field(std::string_view message) { return HttpServerResponse::error(400, message); }

// The setup page after a failure: always on a read-write connection, with the
// error and without a notice.
HttpServerResponse setup_error_page(const HttpServerRequest& request, const ServiceContext& context,
                                    const std::string& error, int status) {
  // Callers arrive here from a catch block, when the scope that threw is already gone, so the page
  // is rendered from a fresh connection and not from the one the failed operation used.
  const std::string html = read_write(context, [&](store::Db& db) {
    return render_shorts_setup_html(db, youtube_redirect_uri(context.port), std::nullopt, error);
  });
  return html_response(request, html, context.post_token, status);
}

// A provider missing from the status becomes an empty object, and a missing audited entry becomes
// false, so an account counts as audited only when the status says so explicitly.
bool audited(store::Db& db, const char* provider) {
  return shorts::provider_status(db).value(provider, json::object()).value("audited", false) == true;
}

// The TikTok review page; a failing creator query shows the connected account
// from the provider status and its message, with status 409. An error `kept` from
// an earlier failed confirmation is shown on a page that answers 200.
HttpServerResponse tiktok_review_page(const HttpServerRequest& request, const ServiceContext& context,
                                      store::Db& db, const std::string& job_id, std::optional<std::string> error,
                                      bool kept = false) {
  // The platform check comes before the preview is prepared, so a job for another platform is
  // refused without writing anything. Both this lookup and the preview stand outside the try
  // below: their exceptions go to the caller, and only a failing creator query is turned into a
  // message on the page.
  const json detail = shorts::publish_job_detail(db, job_id);
  if (detail.value("platform", "") != "tiktok") throw shorts::PublishError("This publish job is not for TikTok.");
  const json job = shorts::prepare_tiktok_review_preview(db, job_id);
  json creator;
  // A fresh error gives 409, while a kept one or none gives 200. The catch below can still raise a
  // 200 to 409.
  int status = error && !kept ? 409 : 200;
  try {
    platform::CurlTransport http;
    creator = shorts::tiktok_creator_info(db, http);
  } catch (const std::exception& e) {
    creator = creator_info_from_provider_status(shorts::provider_status(db));
    // The caller's error wins over the creator query's, because it tells the user why their own
    // confirmation failed. The status becomes 409 either way, even for a kept error.
    if (!error) error = e.what();
    status = 409;
  }
  const std::string html = render_tiktok_publish_review_html(job, creator, audited(db, "tiktok"), error);
  return html_response(request, html, context.post_token, status);
}

HttpServerResponse youtube_review_page(const HttpServerRequest& request, const ServiceContext& context,
                                       store::Db& db, const std::string& job_id, std::optional<std::string> error,
                                       bool kept = false) {
  // Only reads, which is why handle_get can call it on a read-only connection, in contrast to the
  // TikTok page, which prepares a preview.
  const json job = shorts::publish_job_detail(db, job_id);
  if (job.value("platform", "") != "youtube") throw shorts::PublishError("This publish job is not for YouTube.");
  // A job that has left ready_for_review, or has no status at all, gets no confirmation form. The
  // exception carries the current status so that the answer can name it.
  if (job.value("status", "") != "ready_for_review") {
    throw shorts::PublishError("YouTube publish job is not reviewable in status=" + job.value("status", "") + ".");
  }
  const std::string html = render_youtube_publish_review_html(job, audited(db, "youtube"), error);
  return html_response(request, html, context.post_token, error && !kept ? 409 : 200);
}

// Browsers leave unticked boxes out of the form, so absence has to read as false. Anything other
// than exactly "1", such as "on" or "true", is false as well, so consent is never inferred from an
// unexpected value.
bool flag(const FormParams& form, const std::string& name) { return first(form, name) == "1"; }

}  // namespace

// Rebuilds the result of the import-dashboard-text action from the query of its redirect. The
// "empty" redirect carries no counts, so its rows come out as 0 and outcome_applied as false.
// Parameter names and status words must stay in step with that action.
json dashboard_import_result(const FormParams& query) {
  const auto status = first(query, "dashboard_import");
  // Only the three words the action sends are accepted. Any other text in the URL gives an empty
  // object, which is also the result of an ordinary visit without an import.
  if (!status || (*status != "ok" && *status != "empty" && *status != "no_match")) return json::object();
  return {{"status", *status},
          {"stream_rows", non_negative(first(query, "stream_rows"))},
          {"notification_rows", non_negative(first(query, "notification_rows"))},
          {"outcome_applied", first(query, "outcome_applied") == "1"}};
}

// Exact paths are tested first and the two media prefixes last; each branch returns. The origin
// check for GET routes that write is made in route_request before this call, so a direct caller
// would have to make it too. Exceptions that a branch doesn't catch become route_request's failure
// page.
HttpServerResponse handle_get(const HttpServerRequest& request, const ServiceContext& context) {
  const std::string& path = request.path;
  const FormParams query = query_params(request);
  // The parameter is a key for kept_form_message; pages show the text of the entry it returns, not
  // the parameter. With no parameter or no entry, message stays empty and the pages render without
  // it.
  const auto message = first(query, "message") ? kept_form_message(*first(query, "message")) : std::nullopt;
  if (path == "/") {
    // The candidate limit and the flag after it are both derived from the shorts parameter and
    // have to agree: shorts=all gives the expanded limit and true, anything else the default limit
    // and false.
    const std::string html = with_kept_reader(context.db_path, [&](store::Db& db) {
      return render_dashboard_html(dashboard_state(db, shorts_limit(query), first(query, "shorts") == "all"),
                                   dashboard_import_result(query), message ? render_form_message(*message) : "");
    });
    return html_response(request, html, context.post_token);
  }
  if (path == "/api/state") {
    // Uses the same dashboard_state arguments as the front page, so both describe the same
    // selection. The import result and the form message are left out because they belong to a
    // single page view, not to the state.
    const auto state = with_kept_reader(context.db_path, [&](store::Db& db) {
      return dashboard_state(db, shorts_limit(query), first(query, "shorts") == "all");
    });
    return json_response(request, state);
  }
  if (path == "/daily") {
    const std::string html =
        read_only(context, [&](store::Db& db) { return render_daily_html(reports::daily_report_inputs(db, std::nullopt, false)); });
    return html_response(request, html, context.post_token);
  }
  if (path == "/shorts/setup") {
    std::optional<std::string> notice;
    const auto connected = first(query, "connected");
    // The value arrives in the URL, from the OAuth callback's redirect or from
    // verify-youtube-account, so the notice is built only for the two known names. Other values
    // show the page without a notice.
    if (connected == "youtube" || connected == "tiktok") notice = platform_label(*connected) + "との接続を確認しました。";
    const std::string html = read_write(context, [&](store::Db& db) {
      return render_shorts_setup_html(db, youtube_redirect_uri(context.port), notice,
                                      message ? std::optional<std::string>(message->message) : std::nullopt);
    });
    return html_response(request, html, context.post_token);
  }
  if (path == "/shorts/tiktok-review" || path == "/shorts/youtube-review") {
    const auto job_id = first(query, "job_id");
    if (!job_id) return missing_field("job_id is required");
    // The page functions throw PublishError for a job of the wrong platform or, for YouTube, one
    // that is no longer reviewable. Here that means the link leads nowhere useful, so it is
    // answered with 404 and the reason.
    try {
      // A message kept from a failed confirmation is shown on the page, which itself answers as usual.
      const std::optional<std::string> error = message ? std::optional<std::string>(message->message) : std::nullopt;
      if (path == "/shorts/tiktok-review") {
        // TikTok needs the writing connection because showing its review page prepares a preview.
        // Passing true marks the error as kept, so the message alone doesn't turn this GET into a
        // 409.
        return read_write(context, [&](store::Db& db) { return tiktok_review_page(request, context, db, *job_id, error, true); });
      }
      return read_only(context, [&](store::Db& db) { return youtube_review_page(request, context, db, *job_id, error, true); });
    } catch (const shorts::PublishError& e) {
      return HttpServerResponse::error(404, e.what());
    }
  }
  if (path == "/oauth/youtube/start" || path == "/oauth/tiktok/start") {
    try {
      // Building the authorization URL also stores the OAuth state that the callback must later
      // present, hence a writing connection on a GET. The redirect is made after this scope has
      // ended.
      const std::string url = read_write(context, [&](store::Db& db) {
        if (path == "/oauth/youtube/start") return shorts::youtube_authorization_url(db, youtube_redirect_uri(context.port));
        platform::CurlTransport http;
        return shorts::tiktok_authorization_url(db, http, tiktok_redirect_uri(context.port));
      });
      return redirect(url);
    } catch (const shorts::OAuthError& e) {
      return setup_error_page(request, context, e.what(), 409);
    }
  }
  if (path == "/oauth/youtube/callback" || path == "/oauth/tiktok/callback") {
    // The enclosing condition admits just two paths, so not finding "/youtube/" here can only mean
    // TikTok.
    const bool youtube = path.find("/youtube/") != std::string::npos;
    try {
      read_write(context, [&](store::Db& db) {
        platform::CurlTransport http;
        // A missing state is passed on as an empty string, leaving its refusal to the exchange
        // function. code and error stay optional because a provider sends a code on success and an
        // error when the user declines.
        const std::string state = first(query, "state").value_or("");
        if (youtube) {
          shorts::exchange_youtube_callback(db, http, state, first(query, "code"), first(query, "error"));
        } else {
          shorts::exchange_tiktok_callback(db, http, state, first(query, "code"), first(query, "error"));
        }
      });
    } catch (const shorts::OAuthError& e) {
      return setup_error_page(request, context, e.what(), 409);
    } catch (const shorts::PublishError& e) {
      return setup_error_page(request, context, e.what(), 409);
    }
    // Redirecting takes the code and the state out of the browser's address, so a reload shows the
    // setup page again and doesn't repeat an exchange whose state can be used once.
    return redirect(std::string("/shorts/setup?connected=") + (youtube ? "youtube" : "tiktok"));
  }
  if (path == "/health") return health_response(request, context);
  if (path == "/favicon.ico") {
    HttpServerResponse response;
    response.status = 204;
    // An empty 204 that may be cached for a day (86400 seconds) keeps browsers from asking for an
    // icon with each page.
    response.headers.add("Cache-Control", "public, max-age=86400");
    return response;
  }
  // rfind with position 0 is a prefix test: it can match only at the start of the path. The id is
  // decoded after the route is chosen, so an encoded slash inside it can't change which route is
  // taken, but the id itself may then contain one.
  if (path.rfind("/media/short/", 0) == 0) {
    const std::string id = platform::percent_decode(path.substr(std::string_view("/media/short/").size()));
    return read_only(context, [&](store::Db& db) { return short_media_response(request, db, id, shorts_output_root()); });
  }
  if (path.rfind("/media/tiktok-review/", 0) == 0) {
    const std::string id = platform::percent_decode(path.substr(std::string_view("/media/tiktok-review/").size()));
    // preview_id is handed on as an optional, so a request without it reaches the media function
    // as nullopt and not as an empty id.
    return read_only(context,
                     [&](store::Db& db) { return tiktok_review_media_response(request, db, id, first(query, "preview_id")); });
  }
  // Matching is exact apart from the media prefixes, so a known page with a trailing slash, such
  // as /daily/, also ends here.
  return HttpServerResponse::error(404, "Not Found");
}

// Each action follows one pattern: read its fields, answer 400 if a required one is missing, run
// one operation on a writing connection, turn that operation's own exception type into a refusal,
// and redirect on success so that a reload doesn't post again. Exceptions of other types reach
// route_request.
HttpServerResponse handle_post(const HttpServerRequest& request, const ServiceContext& context) {
  // This must stay ahead of everything else: no field is read and no connection is opened until
  // the post has passed. A refusal is returned exactly as the check made it.
  FormPostCheck check = check_form_post(request, context.port, context.post_token);
  if (check.refusal) return *check.refusal;
  FormParams& form = check.params;
  // The token has done its work. Removing it keeps it out of save_shorts_settings, which receives
  // the whole form.
  form.erase(std::string(LOCAL_POST_TOKEN_FIELD));
  // Drops blank values, and then names left without any: ["", "youtube"] becomes ["youtube"], and
  // a field holding only "" disappears. The actions rely on this, since a blank field then
  // triggers both the required-field checks and the value_or defaults. The loop continues from the
  // iterator erase returns, because the erased one is no longer valid.
  for (auto it = form.begin(); it != form.end();) {
    auto& values = it->second;
    values.erase(std::remove(values.begin(), values.end(), std::string()), values.end());
    it = values.empty() ? form.erase(it) : std::next(it);
  }
  const std::string& path = request.path;
  // The prefix is nine characters long, so "/actions/check-ai" gives "check-ai". A post to any
  // other path gives an empty action, matches no branch and ends in the 404.
  const std::string action = path.rfind("/actions/", 0) == 0 ? path.substr(9) : "";

  if (action == "import-dashboard-text") {
    const std::string text = first(form, "dashboard_text").value_or("");
    // Text made only of whitespace is answered before a connection is opened, with its own status
    // so that the page can tell "nothing pasted" from "nothing recognised".
    if (text.find_first_not_of(" \t\r\n\f\v") == std::string::npos) return redirect("/?dashboard_import=empty#dashboard-import");
    const json result = read_write(context, [&](store::Db& db) { return import_dashboard_text(db, text); });
    const long long streams = result["stream_rows"].get<long long>();
    const long long notes = result["notification_rows"].get<long long>();
    const bool applied = result["finish"].value("status", "") == "applied";
    // Carries the outcome to dashboard_import_result through the URL. With 0 streams and 2
    // notifications the query is dashboard_import=ok, stream_rows=0, notification_rows=2; only
    // when both counts are zero is it no_match. The fragment has to follow the query.
    return redirect("/?" + platform::form_encode({{"dashboard_import", streams > 0 || notes > 0 ? "ok" : "no_match"},
                                                   {"stream_rows", std::to_string(streams)},
                                                   {"notification_rows", std::to_string(notes)},
                                                   {"outcome_applied", applied ? "1" : "0"}}) +
                    "#dashboard-import");
  }
  if (action == "start-experiment") {
    // An absent or blank rank means the first. A malformed one is refused and not defaulted as
    // non_negative would do, because starting the wrong experiment changes data. "2x" is refused
    // here; "0" and "-1" are whole numbers and go on to start_experiment.
    long long rank = 1;
    if (const auto text = first(form, "rank")) {
      const auto [end, error] = std::from_chars(text->data(), text->data() + text->size(), rank);
      if (error != std::errc() || end != text->data() + text->size()) {
        return json_refusal(request, "blocked", "rank must be a whole number");
      }
    }
    try {
      // proposal_id is passed on as an optional with no 400 for its absence, unlike in the cancel
      // and reject actions; start_experiment receives the id, if there is one, together with the
      // rank.
      read_write(context, [&](store::Db& db) { strategy::start_experiment(db, first(form, "proposal_id"), rank); });
    } catch (const ValueError& e) {
      return json_refusal(request, "blocked", e.what());
    }
    return redirect("/");
  }
  if (action == "cancel-experiment") {
    const auto id = first(form, "proposal_id");
    if (!id) return missing_field("proposal_id is required");
    try {
      read_write(context, [&](store::Db& db) { strategy::cancel_unbound_experiment(db, id, std::nullopt, "dashboard"); });
    } catch (const ValueError& e) {
      return json_refusal(request, "blocked", e.what());
    }
    return redirect("/");
  }
  if (action == "finish-experiment") {
    json result;
    try {
      // This operation can decline in two ways: by throwing ValueError or by returning a status
      // that isn't a success. The result is therefore carried out of the scope and examined below.
      result = read_write(context, [&](store::Db& db) {
        return strategy::finish_experiment(db, first(form, "proposal_id"), std::nullopt, true);
      });
    } catch (const ValueError& e) {
      return json_refusal(request, "blocked", e.what());
    }
    const std::string status = result.value("status", "");
    // already_applied counts as success, so pressing the button twice ends on the dashboard both
    // times. For other statuses the whole result becomes the 409 body, keeping its details for the
    // client.
    if (status == "applied" || status == "already_applied") return redirect("/");
    return json_response(request, result, 409);
  }
  if (action == "reject-proposal") {
    const auto id = first(form, "proposal_id");
    if (!id) return missing_field("proposal_id is required");
    try {
      read_write(context, [&](store::Db& db) {
        strategy::record_decision(db, *id, "rejected", std::string("not_selected_in_dashboard"), std::nullopt, "dashboard");
      });
    } catch (const ValueError& e) {
      // A proposal that is gone: answered like the sibling refusals.
      return json_refusal(request, "error", e.what());
    }
    return redirect("/");
  }
  if (action == "confirm-outcome-execution") {
    const auto id = first(form, "outcome_id");
    const auto status = first(form, "execution_status");
    // Only presence is checked here. An execution_status the operation doesn't accept comes back
    // as a ValueError and becomes a refusal.
    if (!id || !status) return missing_field("outcome_id and execution_status are required");
    try {
      read_write(context, [&](store::Db& db) { strategy::confirm_outcome_execution(db, *id, *status, "dashboard"); });
    } catch (const ValueError& e) {
      return json_refusal(request, "error", e.what());
    }
    return redirect("/#outcomes");
  }
  if (action == "refresh-daily") {
    read_write(context, [&](store::Db& db) {
      // The check runs on the same connection as the refresh, directly before it. When it says no,
      // nothing is refreshed and the browser still gets the plain redirect, without a message.
      if (manual_daily_refresh_is_safe(db)) refresh_daily_data(db);
    });
    return redirect("/");
  }
  if (action == "save-interest-profile") {
    read_write(context, [&](store::Db& db) {
      signals::save_interest_profile(db, all(form, "interest_domain"), first(form, "custom_interests").value_or(""),
                                     first(form, "avoid_interests").value_or(""));
    });
    // Queued only after the saving scope has ended, so the refresh isn't started while the profile
    // is still being written. Without a database path there is nothing to hand to it, and the
    // optional must not be dereferenced.
    if (context.db_path) queue_interest_profile_refresh(*context.db_path);
    return redirect("/#interest-profile");
  }
  if (action == "check-ai") {
    read_write(context, [&](store::Db& db) { strategy::check_preferred_proposal_provider(db); });
    return redirect("/#ai-provider");
  }
  if (action == "refresh-ai-proposals") {
    try {
      read_write(context, [&](store::Db& db) {
        const json status = strategy::ensure_preferred_proposal_provider(db);
        // The null default makes a missing or non-boolean available compare unequal to true, where
        // asking for a bool would throw. If no provider is available, no proposals are generated
        // and the stored ones stay.
        if (status.value("available", json()) == true) {
          // A provider that is missing, null or not a string becomes "", which the next call
          // replaces with "rules".
          const std::string provider = status.value("provider", json()).is_string() ? status["provider"].get<std::string>() : "";
          strategy::generate_and_store_proposals(db, provider.empty() ? "rules" : provider, std::nullopt, true);
        }
      });
    } catch (const std::exception&) {
      // A failing tool leaves the page as it was; the connection was rolled back.
    }
    return redirect("/#ai-provider");
  }
  if (action == "scan-shorts") {
    read_write(context, [&](store::Db& db) { shorts::scan_candidates(db); });
    return redirect("/#shorts");
  }
  if (action == "add-competitor") {
    try {
      // A missing platform or identifier goes on as an empty string, so this action has no 400 of
      // its own. Adding the channel and refreshing share one scope and one catch: a
      // CompetitorError from either gives the same refusal.
      read_write(context, [&](store::Db& db) {
        signals::add_channel(db, first(form, "platform").value_or(""), first(form, "identifier").value_or(""));
        platform::CurlTransport http;
        signals::refresh_all(db, http);
      });
    } catch (const signals::CompetitorError& e) {
      return json_refusal(request, "error", e.what());
    }
    return redirect("/#competitors");
  }
  if (action == "toggle-competitor") {
    const auto id = first(form, "channel_id");
    if (!id) return missing_field("channel_id is required");
    const bool found = read_write(context, [&](store::Db& db) {
      // Only "1" enables. A form without the field disables the channel, so a caller that omits it
      // doesn't leave the setting unchanged.
      return signals::set_channel_enabled(db, *id, first(form, "enabled") == "1");
    });
    if (!found) return HttpServerResponse::error(404, "competitor channel was not found");
    return redirect("/#competitors");
  }
  if (action == "refresh-competitors") {
    read_write(context, [&](store::Db& db) {
      platform::CurlTransport http;
      signals::refresh_all(db, http);
    });
    return redirect("/#competitors");
  }
  if (action == "reject-short") {
    const auto id = first(form, "candidate_id");
    if (!id) return missing_field("candidate_id is required");
    bool changed = false;
    try {
      // Two failures are kept apart: a ShortsError is answered with 400, while a false result
      // means no error but also no change, and is answered with 409 naming the candidate. A blank
      // reason is stored as not_relevant.
      changed = read_write(context, [&](store::Db& db) {
        return shorts::reject_candidate(db, *id, first(form, "rejection_reason").value_or("not_relevant"));
      });
    } catch (const shorts::ShortsError& e) {
      return HttpServerResponse::error(400, e.what());
    }
    if (!changed) {
      nlohmann::ordered_json body;
      body["status"] = "not_changed";
      body["candidate_id"] = *id;
      return json_response(request, body, 409);
    }
    return redirect("/#shorts");
  }
  // Both actions end in select_candidate and differ in what they fill in. Selecting takes a list
  // of platforms and may ask for automatic publishing; adding a destination takes exactly one
  // platform and never does.
  if (action == "select-short" || action == "add-short-destination") {
    const auto candidate = first(form, "candidate_id");
    shorts::SelectionOptions options;
    if (action == "select-short") {
      if (!candidate) return missing_field("candidate_id is required");
      options.platforms = all(form, "platform");
      // Both privacy entries are set whichever platforms were ticked. Their defaults are the most
      // restricted levels, so a form that leaves the choice out can't make a video public.
      options.privacy["youtube"] = first(form, "youtube_privacy").value_or("private");
      options.privacy["tiktok"] = first(form, "tiktok_privacy").value_or("SELF_ONLY");
      options.auto_publish = first(form, "auto_publish") == "1";
    } else {
      const auto platform_name = first(form, "platform");
      // An absent platform is unequal to both names and is refused here too, which is what makes
      // dereferencing platform_name below valid.
      if (!candidate || (platform_name != "youtube" && platform_name != "tiktok")) {
        return missing_field("candidate_id and supported platform are required");
      }
      options.platforms = {*platform_name};
      // Only the chosen platform gets an entry. With platform=tiktok and no privacy_status,
      // platforms is {"tiktok"} and privacy holds just tiktok → SELF_ONLY.
      options.privacy[*platform_name] =
          first(form, "privacy_status").value_or(*platform_name == "youtube" ? "private" : "SELF_ONLY");
      options.auto_publish = false;
    }
    try {
      // Both branches above have returned if the candidate was missing, so the dereference holds;
      // a new branch has to keep that.
      read_write(context, [&](store::Db& db) { shorts::select_candidate(db, *candidate, options); });
    } catch (const shorts::ShortsError& e) {
      return json_refusal(request, "error", e.what());
    }
    return redirect("/#shorts");
  }
  // Four actions share this block because they need the same project_id and fail with the same
  // exception. The last else inside relies on this condition: what remains there is retry-short.
  if (action == "update-short-metadata" || action == "reset-short-metadata" || action == "update-short-editor" ||
      action == "retry-short") {
    const auto project = first(form, "project_id");
    if (!project) return missing_field("project_id is required");
    try {
      read_write(context, [&](store::Db& db) {
        if (action == "update-short-metadata") {
          // A cleared field was removed with the blanks and comes back here as "", so the update
          // is told about an emptied text and not left without a value.
          shorts::update_project_publish_metadata(db, *project, first(form, "title").value_or(""),
                                                  first(form, "description").value_or(""),
                                                  first(form, "hashtags").value_or(""));
        } else if (action == "reset-short-metadata") {
          shorts::reset_project_publish_metadata(db, *project);
        } else if (action == "update-short-editor") {
          // Offsets are passed as the typed text, not as numbers: "12.5" becomes the JSON string
          // "12.5" and a blank field becomes null. Converting and range-checking them is left to
          // the editor update, which can refuse with a ShortsError.
          auto value = [&](const char* name) {
            const auto text = first(form, name);
            return text ? json(*text) : json(nullptr);
          };
          shorts::update_short_project_editor(db, *project, value("start_offset_seconds"), value("end_offset_seconds"),
                                              first(form, "layout_mode").value_or("fit_blur"), first(form, "subtitle_text"));
        } else {
          shorts::queue_project_retry(db, *project);
        }
      });
    } catch (const shorts::ShortsError& e) {
      return json_refusal(request, "error", e.what());
    }
    return redirect("/#shorts");
  }
  if (action == "queue-short-publish" || action == "retry-short-publish") {
    const auto id = first(form, "job_id");
    if (!id) return missing_field("job_id is required");
    try {
      // The job's platform decides where a click leads. TikTok goes to its review page for both
      // queueing and retrying, and YouTube does so only when queueing. A YouTube retry is queued
      // directly, as are both actions for any other platform. The block returns the response, so
      // each outcome leaves through the same call.
      return read_write(context, [&](store::Db& db) {
        const json job = shorts::publish_job_detail(db, *id);
        const std::string platform_name = job.value("platform", "");
        if (platform_name == "tiktok") return redirect("/shorts/tiktok-review?job_id=" + platform::percent_encode(*id));
        if (action == "queue-short-publish" && platform_name == "youtube") {
          return redirect("/shorts/youtube-review?job_id=" + platform::percent_encode(*id));
        }
        if (action == "queue-short-publish") {
          shorts::queue_publish_job(db, *id);
        } else {
          shorts::queue_publish_retry(db, *id);
        }
        return redirect("/#shorts");
      });
    } catch (const shorts::PublishError& e) {
      return json_refusal(request, "error", e.what());
    }
  }
  if (action == "resolve-short-publish") {
    const auto id = first(form, "job_id");
    if (!id) return missing_field("job_id is required");
    std::optional<std::string> published_id;
    // A non-blank nothing_published wins over any video_id and leaves published_id as nullopt,
    // which is how the operation learns that no video exists. Without it an id is mandatory, so a
    // forgotten field can't be taken for "nothing was published".
    if (!first(form, "nothing_published")) {
      published_id = first(form, "video_id");
      // Blank removal catches only truly empty values; strip also catches an id made of spaces.
      if (!published_id || platform::strip(*published_id).empty()) return missing_field("video_id is required");
    }
    try {
      read_write(context, [&](store::Db& db) { shorts::resolve_unknown_publish_job(db, *id, published_id); });
    } catch (const shorts::PublishError& e) {
      return json_refusal(request, "error", e.what());
    }
    return redirect("/#shorts");
  }
  if (action == "schedule-short-publish") {
    const auto id = first(form, "job_id");
    if (!id) return missing_field("job_id is required");
    try {
      read_write(context, [&](store::Db& db) {
        // Clearing is its own button: an emptied or mistyped field never unschedules.
        if (first(form, "clear_schedule")) {
          shorts::clear_publish_schedule(db, *id);
        } else {
          shorts::schedule_publish_job(db, *id, first(form, "scheduled_for").value_or(""));
        }
      });
    } catch (const shorts::PublishError& e) {
      return json_refusal(request, "error", e.what());
    }
    return redirect("/#shorts");
  }
  if (action == "save-shorts-settings") {
    try {
      // Receives the whole form, already without the token and the blanks, so a setting left empty
      // is absent from it and not present as "".
      read_write(context, [&](store::Db& db) { save_shorts_settings(db, form); });
    } catch (const ValueError& e) {
      // Browsers are sent back here with the exact message. Left to route_request, the refusal
      // text would have to be drawn from a fully rendered setup page. The same step appears in the
      // actions below that answer with a page.
      if (wants_page(request)) return send_back(request, e.what());
      return setup_error_page(request, context, e.what(), 400);
    }
    return redirect("/shorts/setup?saved=1");
  }
  if (action == "verify-youtube-account") {
    try {
      read_write(context, [&](store::Db& db) {
        platform::CurlTransport http;
        shorts::reverify_youtube_account(db, http);
      });
    } catch (const shorts::OAuthError& e) {
      if (wants_page(request)) return send_back(request, e.what());
      return setup_error_page(request, context, e.what(), 409);
    } catch (const shorts::PublishError& e) {
      if (wants_page(request)) return send_back(request, e.what());
      return setup_error_page(request, context, e.what(), 409);
    }
    // Uses the same parameter as the OAuth callback, so a successful check shows the same
    // connection notice.
    return redirect("/shorts/setup?connected=youtube");
  }
  if (action == "disconnect-tiktok") {
    try {
      read_write(context, [&](store::Db& db) {
        platform::CurlTransport http;
        shorts::disconnect_tiktok(db, http);
      });
    } catch (const shorts::OAuthError& e) {
      if (wants_page(request)) return send_back(request, e.what());
      return setup_error_page(request, context, e.what(), 409);
    }
    return redirect("/shorts/setup");
  }
  if (action == "confirm-tiktok-publish") {
    const auto id = first(form, "job_id");
    if (!id) return missing_field("job_id is required");
    shorts::TikTokConfirmation choices;
    choices.preview_id = first(form, "preview_id");
    choices.post_text = first(form, "title").value_or("");
    // Unlike selection, confirming supplies no default privacy: a missing choice arrives as "", so
    // the operation can tell that the user didn't choose.
    choices.privacy_level = first(form, "privacy_status").value_or("");
    choices.allow_comment = flag(form, "allow_comment");
    choices.allow_duet = flag(form, "allow_duet");
    choices.allow_stitch = flag(form, "allow_stitch");
    choices.commercial_content = flag(form, "commercial_content");
    choices.brand_organic = flag(form, "brand_organic");
    choices.branded_content = flag(form, "branded_content");
    choices.music_usage_confirmed = flag(form, "music_usage_confirmed");
    choices.branded_content_policy_confirmed = flag(form, "branded_content_policy_confirmed");
    try {
      read_write(context, [&](store::Db& db) {
        platform::CurlTransport http;
        shorts::confirm_tiktok_publish(db, http, *id, choices);
      });
    } catch (const shorts::PublishError& e) {
      const std::string message = e.what();
      if (wants_page(request)) return send_back(request, message);
      // Clients that don't want to be sent back get the review page itself. kept stays false, so
      // it answers 409, and the connection is a writing one because the preview is prepared again.
      return read_write(context, [&](store::Db& db) { return tiktok_review_page(request, context, db, *id, message); });
    }
    return redirect("/#shorts");
  }
  if (action == "confirm-youtube-publish") {
    const auto id = first(form, "job_id");
    if (!id) return missing_field("job_id is required");
    try {
      read_write(context, [&](store::Db& db) {
        // scheduled_for stays optional while the texts fall back to "", so a blank date reaches
        // the operation as no schedule and not as an unreadable one.
        shorts::confirm_youtube_publish(db, *id, first(form, "title").value_or(""), first(form, "description").value_or(""),
                                        first(form, "privacy_status").value_or(""), first(form, "scheduled_for"));
      });
    } catch (const shorts::PublishError& e) {
      const std::string message = e.what();
      if (wants_page(request)) return send_back(request, message);
      // Renders the page directly because youtube_review_page throws unless the job is still
      // ready_for_review. A confirmation can fail precisely because the job has moved on, and its
      // message must still be shown.
      return read_only(context, [&](store::Db& db) {
        const json job = shorts::publish_job_detail(db, *id);
        return html_response(request, render_youtube_publish_review_html(job, audited(db, "youtube"), message),
                             context.post_token, 409);
      });
    }
    return redirect("/#shorts");
  }
  return HttpServerResponse::error(404, "Not Found");
}

namespace {

// GET routes that write (OAuth state, TikTok preview files): a page elsewhere
// could fire them with an image tag or a link, so they are served only to the
// dashboard's own pages and to the user. The OAuth callbacks write too, but the
// provider's page leads to them from its own origin; the single-use state they
// must carry is their guard.
bool is_writing_get(std::string_view path) {
  // Matching is exact, so a new GET route that writes is protected only once its path is listed
  // here.
  return path == "/oauth/youtube/start" || path == "/oauth/tiktok/start" || path == "/shorts/tiktok-review";
}

// Needs neither the service context nor the database, so it can still be answered when the
// database is what failed. The exception's text is kept off the page, which only points to the
// log.
HttpServerResponse failure_page(const HttpServerRequest& request) {
  const std::string html =
      "<!doctype html>\n<html lang=\"ja\"><head><meta charset=\"utf-8\"><meta name=\"viewport\" "
      "content=\"width=device-width, initial-scale=1\"><title>エラー</title><style>" +
      std::string(style_sheet()) +
      "</style></head><body><main class=\"band\"><h1>処理を完了できませんでした</h1>"
      "<p class=\"error-text\">予期しないエラーが発生しました。詳細はアプリのログ（標準エラー出力）に記録されています。</p>"
      "<p><a class=\"button secondary\" href=\"/\">ダッシュボードへ戻る</a></p></main></body></html>\n";
  return html_response(request, html, "", 500);
}

}  // namespace

// The way into both handlers. Methods other than GET and POST, HEAD included, are answered with
// 501, and cross-site calls to the writing GET routes with 403, before a handler runs. Posts are
// checked inside handle_post instead.
HttpServerResponse route_request(const HttpServerRequest& request, const ServiceContext& context) {
  if (request.method != "GET" && request.method != "POST") return HttpServerResponse::error(501, "Unsupported method");
  if (request.method == "GET" && is_writing_get(request.path) && !is_same_origin_request(request.headers, context.port)) {
    return HttpServerResponse::error(403, "Cross-site request is not allowed");
  }
  // One try covers both handlers, including exceptions thrown while a route's own catch block
  // renders an error page. Each is logged with its method and path and becomes a 500 page.
  try {
    // GET answers leave unchanged whatever their status; the step that sends a browser back
    // applies to form posts only.
    if (request.method == "GET") return handle_get(request, context);
    HttpServerResponse answer = handle_post(request, context);
    // A browser's form post that an action refused goes back to its page with the
    // message. The request frame's refusals (a missing form token, a body too large)
    // keep their status and show their own page.
    if (answer.status >= 400 && answer.status != 403 && answer.status != 413 && wants_page(request)) {
      // For example, cancel-experiment without an id answers 400 "proposal_id is required". A
      // browser is returned to its page with that text, while a script, for which wants_page is
      // false, receives the 400 itself.
      return send_back(request, refusal_message(answer));
    }
    return answer;
  } catch (const std::exception& e) {
    // The browser would otherwise show its own page for a dropped connection.
    std::fprintf(stderr, "Dashboard request %s %s failed: %s\n", request.method.c_str(), request.path.c_str(),
                 e.what());
    std::fflush(stderr);
    return failure_page(request);
  }
}

}  // namespace corvane::dashboard
