// The dashboard's routes: pages, the state document, health, media and the form
// actions. Routes read request values, call one operation and turn its result or
// refusal into an answer.
#include "corvane/dashboard/routes.h"

#include <charconv>

#include "corvane/dashboard/daily_refresh.h"
#include "corvane/dashboard/request_protection.h"
#include "corvane/dashboard/view_model.h"
#include "corvane/dashboard/view_queries.h"
#include "corvane/platform/http_client.h"
#include "corvane/platform/url.h"
#include "corvane/shorts/candidates.h"
#include "corvane/shorts/errors.h"
#include "corvane/shorts/publish_jobs.h"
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

std::optional<std::string> first(const FormParams& params, const std::string& name) {
  const auto it = params.find(name);
  if (it == params.end() || it->second.empty()) return std::nullopt;
  return it->second.front();
}

std::vector<std::string> all(const FormParams& params, const std::string& name) {
  const auto it = params.find(name);
  return it == params.end() ? std::vector<std::string>{} : it->second;
}

FormParams query_params(const HttpServerRequest& request) {
  FormParams params;
  for (auto& [name, value] : platform::parse_query(request.query)) params[name].push_back(value);
  return params;
}

long long non_negative(const std::optional<std::string>& text) {
  if (!text) return 0;
  long long value = 0;
  const auto [end, error] = std::from_chars(text->data(), text->data() + text->size(), value);
  if (error != std::errc() || end != text->data() + text->size() || value < 0) return 0;
  return value;
}

HttpServerResponse redirect(std::string location) { return redirect_response(std::move(location)); }

HttpServerResponse json_refusal(const HttpServerRequest& request, std::string_view status, std::string_view message,
                                int code = 409) {
  nlohmann::ordered_json body;
  body["status"] = status;
  body["error"] = message;
  return json_response(request, body, code);
}

template <typename F>
auto read_only(const ServiceContext& context, F&& block) {
  return store::connection_scope(context.db_path, true, std::forward<F>(block));
}

template <typename F>
auto read_write(const ServiceContext& context, F&& block) {
  return store::connection_scope(context.db_path, false, std::forward<F>(block));
}

int shorts_limit(const FormParams& query) {
  return first(query, "shorts") == "all" ? EXPANDED_SHORTS_CANDIDATE_LIMIT : DEFAULT_SHORTS_CANDIDATE_LIMIT;
}

HttpServerResponse missing_field(std::string_view message) { return HttpServerResponse::error(400, message); }

}  // namespace

json dashboard_import_result(const FormParams& query) {
  const auto status = first(query, "dashboard_import");
  if (!status || (*status != "ok" && *status != "empty" && *status != "no_match")) return json::object();
  return {{"status", *status},
          {"stream_rows", non_negative(first(query, "stream_rows"))},
          {"notification_rows", non_negative(first(query, "notification_rows"))},
          {"outcome_applied", first(query, "outcome_applied") == "1"}};
}

HttpServerResponse handle_get(const HttpServerRequest& request, const ServiceContext& context) {
  const std::string& path = request.path;
  const FormParams query = query_params(request);
  if (path == "/") {
    const std::string html = read_only(context, [&](store::Db& db) {
      return render_dashboard_html(dashboard_state(db, shorts_limit(query), first(query, "shorts") == "all"),
                                   dashboard_import_result(query));
    });
    return html_response(request, html, context.post_token);
  }
  if (path == "/api/state") {
    const auto state = read_only(context, [&](store::Db& db) {
      return dashboard_state(db, shorts_limit(query), first(query, "shorts") == "all");
    });
    return json_response(request, state);
  }
  if (path == "/health") return health_response(request, context);
  if (path == "/favicon.ico") {
    HttpServerResponse response;
    response.status = 204;
    response.headers.add("Cache-Control", "public, max-age=86400");
    return response;
  }
  if (path.rfind("/media/short/", 0) == 0) {
    const std::string id = platform::percent_decode(path.substr(std::string_view("/media/short/").size()));
    return read_only(context, [&](store::Db& db) { return short_media_response(request, db, id, shorts_output_root()); });
  }
  if (path.rfind("/media/tiktok-review/", 0) == 0) {
    const std::string id = platform::percent_decode(path.substr(std::string_view("/media/tiktok-review/").size()));
    return read_only(context,
                     [&](store::Db& db) { return tiktok_review_media_response(request, db, id, first(query, "preview_id")); });
  }
  return HttpServerResponse::error(404, "Not Found");
}

HttpServerResponse handle_post(const HttpServerRequest& request, const ServiceContext& context) {
  FormPostCheck check = check_form_post(request, context.port, context.post_token);
  if (check.refusal) return *check.refusal;
  FormParams& form = check.params;
  form.erase(std::string(LOCAL_POST_TOKEN_FIELD));
  for (auto it = form.begin(); it != form.end();) {
    auto& values = it->second;
    values.erase(std::remove(values.begin(), values.end(), std::string()), values.end());
    it = values.empty() ? form.erase(it) : std::next(it);
  }
  const std::string& path = request.path;
  const std::string action = path.rfind("/actions/", 0) == 0 ? path.substr(9) : "";

  if (action == "import-dashboard-text") {
    const std::string text = first(form, "dashboard_text").value_or("");
    if (text.find_first_not_of(" \t\r\n\f\v") == std::string::npos) return redirect("/?dashboard_import=empty#dashboard-import");
    const json result = read_write(context, [&](store::Db& db) { return import_dashboard_text(db, text); });
    const long long streams = result["stream_rows"].get<long long>();
    const long long notes = result["notification_rows"].get<long long>();
    const bool applied = result["finish"].value("status", "") == "applied";
    return redirect("/?" + platform::form_encode({{"dashboard_import", streams > 0 || notes > 0 ? "ok" : "no_match"},
                                                   {"stream_rows", std::to_string(streams)},
                                                   {"notification_rows", std::to_string(notes)},
                                                   {"outcome_applied", applied ? "1" : "0"}}) +
                    "#dashboard-import");
  }
  if (action == "start-experiment") {
    long long rank = 1;
    if (const auto text = first(form, "rank")) {
      const auto [end, error] = std::from_chars(text->data(), text->data() + text->size(), rank);
      if (error != std::errc() || end != text->data() + text->size()) {
        return json_refusal(request, "blocked", "rank must be a whole number");
      }
    }
    try {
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
      result = read_write(context, [&](store::Db& db) {
        return strategy::finish_experiment(db, first(form, "proposal_id"), std::nullopt, true);
      });
    } catch (const ValueError& e) {
      return json_refusal(request, "blocked", e.what());
    }
    const std::string status = result.value("status", "");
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
      if (manual_daily_refresh_is_safe(db)) refresh_daily_data(db);
    });
    return redirect("/");
  }
  if (action == "save-interest-profile") {
    read_write(context, [&](store::Db& db) {
      signals::save_interest_profile(db, all(form, "interest_domain"), first(form, "custom_interests").value_or(""),
                                     first(form, "avoid_interests").value_or(""));
    });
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
        if (status.value("available", json()) == true) {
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
    const bool changed = read_write(context, [&](store::Db& db) {
      return shorts::reject_candidate(db, *id, first(form, "rejection_reason").value_or("not_relevant"));
    });
    if (!changed) {
      nlohmann::ordered_json body;
      body["status"] = "not_changed";
      body["candidate_id"] = *id;
      return json_response(request, body, 409);
    }
    return redirect("/#shorts");
  }
  if (action == "queue-short-publish" || action == "retry-short-publish") {
    const auto id = first(form, "job_id");
    if (!id) return missing_field("job_id is required");
    try {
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
  if (action == "schedule-short-publish") {
    const auto id = first(form, "job_id");
    if (!id) return missing_field("job_id is required");
    try {
      read_write(context, [&](store::Db& db) { shorts::schedule_publish_job(db, *id, first(form, "scheduled_for")); });
    } catch (const shorts::PublishError& e) {
      return json_refusal(request, "error", e.what());
    }
    return redirect("/#shorts");
  }
  return HttpServerResponse::error(404, "Not Found");
}

HttpServerResponse route_request(const HttpServerRequest& request, const ServiceContext& context) {
  if (request.method == "GET" || request.method == "HEAD") return handle_get(request, context);
  if (request.method == "POST") return handle_post(request, context);
  return HttpServerResponse::error(501, "Unsupported method");
}

}  // namespace corvane::dashboard
