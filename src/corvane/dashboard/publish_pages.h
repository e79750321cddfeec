#pragma once
// The publishing pages of the dashboard: the YouTube and TikTok review pages, on
// which the operator checks one post before it is sent, and the shorts setup page
// with its form. Pages are whole HTML documents; the sender injects the form-post
// token and the route table decides the status.
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "corvane/dashboard/request_protection.h"
#include "corvane/store/db.h"

namespace corvane::dashboard {

inline constexpr std::string_view CORVANE_SITE_URL = "https://corvane.app";
inline constexpr std::string_view TIKTOK_AUTH_BACKEND_SITE_URL = "https://tiktok-broker.corvane.app";
inline constexpr std::string_view TIKTOK_WEB_SITE_URL = "https://www.tiktok.com";
inline constexpr std::string_view SHORTS_SETUP_PATH = "/shorts/setup";

// "非公開", "自分のみ", ... for a YouTube or TikTok privacy value; other values as given.
std::string privacy_label(std::string_view value);

// The review pages. `job` is the publish job detail; the TikTok one after its
// preview was prepared.
std::string render_youtube_publish_review_html(const nlohmann::json& job, bool audited,
                                               const std::optional<std::string>& error);
std::string render_tiktok_publish_review_html(const nlohmann::json& job, const nlohmann::json& creator_info,
                                              bool audited, const std::optional<std::string>& error);
// What the TikTok review page shows of the account when the creator query failed:
// the connected account's name and id from the provider status, no privacy levels.
nlohmann::json creator_info_from_provider_status(const nlohmann::json& provider_status);

// One item of a setup guide list. `state` ("done", "current", "manual", "pending",
// "optional") names its style; `body_html` is markup made by the setup page.
std::string auth_guide_step(std::string_view status_label, std::string_view title, std::string_view body_html,
                            std::string_view state);

// The TikTok redirect the setup page suggests: the stored TIKTOK_REDIRECT_URI, else
// the YouTube callback address with "/youtube/" replaced by "/tiktok/".
std::string suggested_tiktok_redirect(store::Db& db, std::string_view youtube_callback);

std::string render_shorts_setup_html(store::Db& db, std::string_view youtube_callback,
                                     const std::optional<std::string>& notice,
                                     const std::optional<std::string>& error);

// Checks every posted field first and writes only when all pass; a refusal is a
// ValueError with the Japanese message the page shows again.
void save_shorts_settings(store::Db& db, const FormParams& fields);

namespace detail {
// The document shared by the three pages: head with the style sheet, the top bar
// with eyebrow, heading, optional official-site line and the back link to the
// shorts section, then `notices_html` and `main_html`.
std::string publishing_page(std::string_view heading, std::string_view back_text, bool official_site_line,
                            std::string_view notices_html, std::string_view main_html);
std::string notice(std::string_view tone, std::string_view text, bool alert);
std::string notice_html(std::string_view tone, std::string_view html, bool alert);
}  // namespace detail

}  // namespace corvane::dashboard
