#include "corvane/store/schema.h"

#include <array>
#include <vector>

#include "corvane/store/kept_counts.h"
#include "corvane/store/stored_time_sql.h"

namespace corvane::store {

namespace {

// Foreign keys declare no action: whoever deletes a referenced row moves or
// deletes the rows that point at it first.
const std::vector<TableDef>& table_defs() {
  static const std::vector<TableDef> defs = {
      {"settings", R"(CREATE TABLE IF NOT EXISTS settings (
    key TEXT PRIMARY KEY,
    value TEXT NOT NULL,
    updated_at TEXT NOT NULL
))"},
      {"data_sources", R"(CREATE TABLE IF NOT EXISTS data_sources (
    id TEXT PRIMARY KEY,
    name TEXT NOT NULL UNIQUE,
    source_type TEXT NOT NULL,
    url TEXT,
    enabled INTEGER NOT NULL DEFAULT 1,
    reliability REAL NOT NULL DEFAULT 0.8,
    created_at TEXT NOT NULL
))"},
      {"watchlist_terms", R"(CREATE TABLE IF NOT EXISTS watchlist_terms (
    id TEXT PRIMARY KEY,
    term TEXT NOT NULL,
    kind TEXT NOT NULL DEFAULT 'interest',
    weight REAL NOT NULL DEFAULT 1.0,
    enabled INTEGER NOT NULL DEFAULT 1,
    created_at TEXT NOT NULL,
    UNIQUE (term, kind)
))"},
      {"fetch_runs", R"(CREATE TABLE IF NOT EXISTS fetch_runs (
    id TEXT PRIMARY KEY,
    source_name TEXT NOT NULL,
    parent_run_id TEXT,
    started_at TEXT NOT NULL,
    ended_at TEXT,
    status TEXT NOT NULL,
    fetched_count INTEGER NOT NULL DEFAULT 0,
    error TEXT
))"},
      {"eventsub_events", R"(CREATE TABLE IF NOT EXISTS eventsub_events (
    id TEXT PRIMARY KEY,
    subscription_type TEXT NOT NULL,
    event_id TEXT NOT NULL,
    stream_id TEXT,
    event_time TEXT,
    payload_json TEXT NOT NULL,
    source_type TEXT NOT NULL,
    source_name TEXT NOT NULL,
    received_at TEXT NOT NULL,
    projection_status TEXT DEFAULT 'pending',
    projected_at TEXT,
    projection_error TEXT,
    UNIQUE (subscription_type, event_id),
    FOREIGN KEY (stream_id) REFERENCES streams(id)
))"},
      // Revocation messages, kept apart from the events so that applying never takes
      // them for events of the revoked type.
      {"eventsub_revocations", R"(CREATE TABLE IF NOT EXISTS eventsub_revocations (
    id TEXT PRIMARY KEY,
    subscription_type TEXT NOT NULL,
    subscription_id TEXT,
    event_id TEXT NOT NULL UNIQUE,
    reason TEXT,
    payload_json TEXT NOT NULL,
    source_name TEXT NOT NULL,
    received_at TEXT NOT NULL
))"},
      {"streams", R"(CREATE TABLE IF NOT EXISTS streams (
    id TEXT PRIMARY KEY,
    platform TEXT NOT NULL,
    platform_stream_id TEXT,
    broadcaster_id TEXT,
    broadcaster_login TEXT,
    title TEXT,
    category TEXT,
    opening_title TEXT,
    opening_category TEXT,
    opening_category_id TEXT,
    opening_context_observed_at TEXT,
    opening_context_source TEXT,
    language TEXT,
    started_at TEXT,
    ended_at TEXT,
    duration_seconds INTEGER,
    source_type TEXT NOT NULL,
    source_name TEXT NOT NULL,
    raw_json TEXT,
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL,
    UNIQUE (platform, platform_stream_id)
))"},
      {"stream_metrics", R"(CREATE TABLE IF NOT EXISTS stream_metrics (
    id TEXT PRIMARY KEY,
    stream_id TEXT,
    external_id TEXT,
    captured_at TEXT NOT NULL,
    viewer_count INTEGER,
    chat_count INTEGER,
    unique_chatters INTEGER,
    follower_count INTEGER,
    avg_viewers REAL,
    peak_viewers INTEGER,
    source_type TEXT NOT NULL,
    source_name TEXT NOT NULL,
    raw_json TEXT,
    FOREIGN KEY (stream_id) REFERENCES streams(id)
))"},
      {"stream_sessions", R"(CREATE TABLE IF NOT EXISTS stream_sessions (
    id TEXT PRIMARY KEY,
    stream_id TEXT UNIQUE,
    session_date TEXT,
    title TEXT,
    category TEXT,
    started_at TEXT,
    ended_at TEXT,
    duration_seconds INTEGER,
    avg_viewers REAL,
    peak_viewers REAL,
    chat_count REAL,
    unique_chatters INTEGER,
    messages_per_minute REAL,
    first_15min_chat_count INTEGER,
    first_15min_unique_chatters INTEGER,
    sampled_viewer_mean REAL,
    sampled_peak_viewers REAL,
    viewer_sample_count INTEGER,
    viewer_sample_started_at TEXT,
    viewer_sample_ended_at TEXT,
    viewer_coverage_ratio REAL,
    viewer_coverage_status TEXT,
    observed_chat_count INTEGER,
    observed_unique_chatters INTEGER,
    observed_messages_per_minute REAL,
    observed_first_15min_chat_count INTEGER,
    observed_first_15min_unique_chatters INTEGER,
    chat_capture_started_at TEXT,
    chat_capture_ended_at TEXT,
    chat_coverage_status TEXT,
    first_15min_coverage_status TEXT,
    source_type TEXT NOT NULL,
    source_name TEXT NOT NULL,
    raw_json TEXT,
    updated_at TEXT NOT NULL,
    FOREIGN KEY (stream_id) REFERENCES streams(id)
))"},
      {"live_capture_runs", R"(CREATE TABLE IF NOT EXISTS live_capture_runs (
    id TEXT PRIMARY KEY,
    stream_id TEXT,
    started_at TEXT NOT NULL,
    ended_at TEXT,
    heartbeat_at TEXT,
    owner_pid INTEGER,
    viewer_sample_count INTEGER NOT NULL DEFAULT 0,
    chat_capture_enabled INTEGER NOT NULL DEFAULT 0,
    eventsub_connected INTEGER NOT NULL DEFAULT 0,
    stop_reason TEXT,
    source_name TEXT NOT NULL,
    raw_json TEXT,
    FOREIGN KEY (stream_id) REFERENCES streams(id)
))"},
      {"stream_collection_runs", R"(CREATE TABLE IF NOT EXISTS stream_collection_runs (
    id TEXT PRIMARY KEY,
    stream_id TEXT NOT NULL,
    phase TEXT NOT NULL,
    started_at TEXT NOT NULL,
    ended_at TEXT NOT NULL,
    status TEXT NOT NULL,
    source_name TEXT NOT NULL,
    details_json TEXT NOT NULL,
    FOREIGN KEY (stream_id) REFERENCES streams(id)
))"},
      {"stream_collection_claims", R"(CREATE TABLE IF NOT EXISTS stream_collection_claims (
    stream_id TEXT NOT NULL,
    boundary TEXT NOT NULL CHECK (boundary IN ('start', 'end')),
    owner_id TEXT NOT NULL,
    claimed_at TEXT NOT NULL,
    lease_expires_at TEXT NOT NULL,
    PRIMARY KEY (stream_id, boundary),
    FOREIGN KEY (stream_id) REFERENCES streams(id)
))"},
      {"twitch_videos", R"(CREATE TABLE IF NOT EXISTS twitch_videos (
    id TEXT PRIMARY KEY,
    video_id TEXT NOT NULL UNIQUE,
    stream_id TEXT,
    local_stream_id TEXT,
    broadcaster_id TEXT,
    broadcaster_login TEXT,
    title TEXT,
    url TEXT,
    created_at TEXT,
    published_at TEXT,
    language TEXT,
    video_type TEXT,
    duration_seconds INTEGER,
    view_count INTEGER,
    fetched_at TEXT NOT NULL,
    source_type TEXT NOT NULL,
    source_name TEXT NOT NULL,
    raw_json TEXT,
    FOREIGN KEY (local_stream_id) REFERENCES streams(id)
))"},
      {"twitch_games", R"(CREATE TABLE IF NOT EXISTS twitch_games (
    game_id TEXT PRIMARY KEY,
    name TEXT NOT NULL,
    box_art_url TEXT,
    igdb_id TEXT,
    fetched_at TEXT NOT NULL,
    source_type TEXT NOT NULL,
    source_name TEXT NOT NULL,
    raw_json TEXT
))"},
      {"channel_snapshots", R"(CREATE TABLE IF NOT EXISTS channel_snapshots (
    id TEXT PRIMARY KEY,
    platform TEXT NOT NULL,
    broadcaster_id TEXT NOT NULL,
    broadcaster_login TEXT,
    display_name TEXT,
    title TEXT,
    category TEXT,
    category_id TEXT,
    language TEXT,
    follower_count INTEGER,
    chatter_count INTEGER,
    live_viewer_count INTEGER,
    live_stream_id TEXT,
    fetch_run_id TEXT,
    captured_at TEXT NOT NULL,
    source_type TEXT NOT NULL,
    source_name TEXT NOT NULL,
    raw_json TEXT
))"},
      {"twitch_followers", R"(CREATE TABLE IF NOT EXISTS twitch_followers (
    id TEXT PRIMARY KEY,
    broadcaster_id TEXT NOT NULL,
    user_id TEXT NOT NULL,
    user_login TEXT,
    user_name TEXT,
    followed_at TEXT,
    fetched_at TEXT NOT NULL,
    source_type TEXT NOT NULL,
    source_name TEXT NOT NULL,
    raw_json TEXT,
    UNIQUE (broadcaster_id, user_id)
))"},
      {"twitch_chatters", R"(CREATE TABLE IF NOT EXISTS twitch_chatters (
    id TEXT PRIMARY KEY,
    broadcaster_id TEXT NOT NULL,
    user_id TEXT NOT NULL,
    user_login TEXT,
    user_name TEXT,
    captured_at TEXT NOT NULL,
    source_type TEXT NOT NULL,
    source_name TEXT NOT NULL,
    raw_json TEXT
))"},
      {"clips", R"(CREATE TABLE IF NOT EXISTS clips (
    id TEXT PRIMARY KEY,
    platform TEXT NOT NULL,
    platform_clip_id TEXT NOT NULL,
    broadcaster_id TEXT,
    broadcaster_name TEXT,
    creator_id TEXT,
    creator_name TEXT,
    title TEXT NOT NULL,
    url TEXT,
    embed_url TEXT,
    video_id TEXT,
    game_id TEXT,
    language TEXT,
    view_count INTEGER,
    created_at TEXT,
    thumbnail_url TEXT,
    duration REAL,
    vod_offset INTEGER,
    is_featured INTEGER,
    fetched_at TEXT NOT NULL,
    source_type TEXT NOT NULL,
    source_name TEXT NOT NULL,
    raw_json TEXT,
    UNIQUE (platform, platform_clip_id)
))"},
      {"short_candidates", R"(CREATE TABLE IF NOT EXISTS short_candidates (
    id TEXT PRIMARY KEY,
    twitch_video_id TEXT NOT NULL,
    stream_id TEXT,
    source_kind TEXT NOT NULL,
    source_clip_id TEXT,
    start_offset_seconds REAL NOT NULL,
    end_offset_seconds REAL NOT NULL,
    score REAL,
    confidence REAL,
    title TEXT NOT NULL,
    reason TEXT,
    transcript_preview TEXT,
    evidence_json TEXT,
    data_quality TEXT NOT NULL,
    status TEXT NOT NULL DEFAULT 'proposed',
    rejection_reason TEXT,
    rejection_note TEXT,
    rejected_at TEXT,
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL,
    UNIQUE (twitch_video_id, source_kind, start_offset_seconds, end_offset_seconds),
    FOREIGN KEY (stream_id) REFERENCES streams(id),
    FOREIGN KEY (source_clip_id) REFERENCES clips(id)
))"},
      {"short_projects", R"(CREATE TABLE IF NOT EXISTS short_projects (
    id TEXT PRIMARY KEY,
    candidate_id TEXT NOT NULL UNIQUE,
    twitch_clip_id TEXT,
    twitch_edit_url TEXT,
    source_media_url TEXT,
    source_media_path TEXT,
    transcript_path TEXT,
    subtitle_path TEXT,
    output_path TEXT,
    layout_mode TEXT NOT NULL DEFAULT 'fit_blur',
    subtitle_override_text TEXT,
    caption_title TEXT,
    caption_text TEXT,
    hashtags_json TEXT,
    status TEXT NOT NULL DEFAULT 'selected',
    error TEXT,
    selected_at TEXT NOT NULL,
    prepared_at TEXT,
    rendered_at TEXT,
    updated_at TEXT NOT NULL,
    raw_json TEXT,
    FOREIGN KEY (candidate_id) REFERENCES short_candidates(id)
))"},
      {"conversation_card_adoptions", R"(CREATE TABLE IF NOT EXISTS conversation_card_adoptions (
    id TEXT PRIMARY KEY,
    proposal_id TEXT NOT NULL,
    card_key TEXT NOT NULL,
    card_order INTEGER,
    card_topic TEXT NOT NULL,
    short_candidate_id TEXT NOT NULL,
    stream_id TEXT,
    twitch_video_id TEXT NOT NULL,
    start_offset_seconds REAL NOT NULL,
    end_offset_seconds REAL NOT NULL,
    match_score REAL NOT NULL,
    matched_terms_json TEXT NOT NULL,
    adopted_at TEXT NOT NULL,
    source_type TEXT NOT NULL,
    UNIQUE (proposal_id, card_key, short_candidate_id),
    FOREIGN KEY (proposal_id) REFERENCES proposals(id),
    FOREIGN KEY (short_candidate_id) REFERENCES short_candidates(id),
    FOREIGN KEY (stream_id) REFERENCES streams(id)
))"},
      {"short_publish_jobs", R"(CREATE TABLE IF NOT EXISTS short_publish_jobs (
    id TEXT PRIMARY KEY,
    project_id TEXT NOT NULL,
    platform TEXT NOT NULL,
    privacy_status TEXT,
    title TEXT,
    description TEXT,
    status TEXT NOT NULL DEFAULT 'queued',
    scheduled_for TEXT,
    remote_id TEXT,
    remote_url TEXT,
    attempts INTEGER NOT NULL DEFAULT 0,
    error TEXT,
    request_json TEXT,
    response_json TEXT,
    created_at TEXT NOT NULL,
    started_at TEXT,
    published_at TEXT,
    updated_at TEXT NOT NULL,
    UNIQUE (project_id, platform),
    FOREIGN KEY (project_id) REFERENCES short_projects(id)
))"},
      {"short_publish_metrics", R"(CREATE TABLE IF NOT EXISTS short_publish_metrics (
    id TEXT PRIMARY KEY,
    publish_job_id TEXT NOT NULL,
    captured_at TEXT NOT NULL,
    view_count INTEGER,
    engaged_view_count INTEGER,
    like_count INTEGER,
    comment_count INTEGER,
    share_count INTEGER,
    average_view_duration REAL,
    average_view_percentage REAL,
    raw_json TEXT,
    UNIQUE (publish_job_id, captured_at),
    FOREIGN KEY (publish_job_id) REFERENCES short_publish_jobs(id)
))"},
      {"competitor_channels", R"(CREATE TABLE IF NOT EXISTS competitor_channels (
    id TEXT PRIMARY KEY,
    platform TEXT NOT NULL,
    identifier TEXT NOT NULL,
    channel_url TEXT,
    display_name TEXT,
    enabled INTEGER NOT NULL DEFAULT 1,
    last_fetched_at TEXT,
    fetch_status TEXT,
    error TEXT,
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL,
    UNIQUE (platform, identifier)
))"},
      {"competitor_items", R"(CREATE TABLE IF NOT EXISTS competitor_items (
    id TEXT PRIMARY KEY,
    competitor_channel_id TEXT NOT NULL,
    platform_content_id TEXT NOT NULL,
    title TEXT NOT NULL,
    url TEXT,
    published_at TEXT,
    view_count INTEGER,
    view_velocity REAL,
    baseline_velocity REAL,
    outlier_score REAL,
    fetched_at TEXT NOT NULL,
    raw_json TEXT,
    UNIQUE (competitor_channel_id, platform_content_id),
    FOREIGN KEY (competitor_channel_id) REFERENCES competitor_channels(id)
))"},
      {"oauth_states", R"(CREATE TABLE IF NOT EXISTS oauth_states (
    id TEXT PRIMARY KEY,
    provider TEXT NOT NULL,
    state TEXT NOT NULL UNIQUE,
    redirect_uri TEXT NOT NULL,
    requested_scopes TEXT NOT NULL,
    code_verifier TEXT,
    created_at TEXT NOT NULL,
    expires_at TEXT NOT NULL,
    consumed_at TEXT,
    error TEXT
))"},
      {"chat_messages", R"(CREATE TABLE IF NOT EXISTS chat_messages (
    id TEXT PRIMARY KEY,
    stream_id TEXT,
    platform TEXT NOT NULL,
    user_id TEXT,
    user_login TEXT,
    display_name TEXT,
    body TEXT NOT NULL,
    sent_at TEXT NOT NULL,
    is_first_message INTEGER,
    is_mod INTEGER,
    is_sub INTEGER,
    badges_json TEXT,
    emotes_json TEXT,
    source_type TEXT NOT NULL,
    source_name TEXT NOT NULL,
    raw_json TEXT,
    FOREIGN KEY (stream_id) REFERENCES streams(id)
))"},
      {"external_items", R"(CREATE TABLE IF NOT EXISTS external_items (
    id TEXT PRIMARY KEY,
    source_type TEXT NOT NULL,
    source_name TEXT NOT NULL,
    external_id TEXT,
    category TEXT,
    title TEXT NOT NULL,
    url TEXT,
    author TEXT,
    published_at TEXT,
    fetched_at TEXT NOT NULL,
    language TEXT,
    body_text TEXT,
    summary TEXT,
    tags_json TEXT,
    score REAL,
    raw_json TEXT,
    UNIQUE (source_name, external_id)
))"},
      {"trend_topics", R"(CREATE TABLE IF NOT EXISTS trend_topics (
    id TEXT PRIMARY KEY,
    topic_name TEXT NOT NULL,
    category TEXT,
    keywords_json TEXT,
    first_seen_at TEXT NOT NULL,
    last_seen_at TEXT NOT NULL,
    source_count INTEGER NOT NULL DEFAULT 0,
    mention_count INTEGER NOT NULL DEFAULT 0,
    freshness_score REAL,
    volume_score REAL,
    fit_score REAL,
    market_score REAL,
    channel_fit_score REAL,
    experiment_score REAL,
    confidence REAL,
    source_availability_json TEXT,
    why_now TEXT,
    why_for_this_channel TEXT,
    risk_reason TEXT,
    suggested_test TEXT,
    score_components_json TEXT,
    risk_score REAL,
    raw_json TEXT
))"},
      {"proposals", R"(CREATE TABLE IF NOT EXISTS proposals (
    id TEXT PRIMARY KEY,
    proposal_date TEXT NOT NULL,
    target_stream_id TEXT,
    experiment_bound_at TEXT,
    experiment_binding_source TEXT,
    kind TEXT NOT NULL,
    title TEXT NOT NULL,
    body TEXT,
    expected_effect TEXT,
    success_metric TEXT,
    risk TEXT,
    confidence REAL,
    market_score REAL,
    channel_fit_score REAL,
    freshness_score REAL,
    experiment_score REAL,
    final_score REAL,
    data_quality TEXT,
    source_availability_json TEXT,
    score_components_json TEXT,
    experiment_json TEXT,
    status TEXT NOT NULL DEFAULT 'pending',
    ai_provider TEXT NOT NULL,
    source_type TEXT NOT NULL,
    source_name TEXT NOT NULL,
    prompt_context_json TEXT,
    response_json TEXT,
    created_at TEXT NOT NULL,
    FOREIGN KEY (target_stream_id) REFERENCES streams(id)
))"},
      {"proposal_evidence", R"(CREATE TABLE IF NOT EXISTS proposal_evidence (
    proposal_id TEXT NOT NULL,
    evidence_type TEXT NOT NULL,
    evidence_id TEXT NOT NULL,
    note TEXT,
    PRIMARY KEY (proposal_id, evidence_type, evidence_id),
    FOREIGN KEY (proposal_id) REFERENCES proposals(id)
))"},
      {"decisions", R"(CREATE TABLE IF NOT EXISTS decisions (
    id TEXT PRIMARY KEY,
    proposal_id TEXT NOT NULL,
    status TEXT NOT NULL,
    reason_code TEXT,
    reason_note TEXT,
    decided_at TEXT NOT NULL,
    source_type TEXT NOT NULL,
    FOREIGN KEY (proposal_id) REFERENCES proposals(id)
))"},
      {"outcomes", R"(CREATE TABLE IF NOT EXISTS outcomes (
    id TEXT PRIMARY KEY,
    proposal_id TEXT,
    stream_id TEXT,
    effect TEXT NOT NULL,
    execution_status TEXT NOT NULL DEFAULT 'unknown',
    execution_confirmed_at TEXT,
    execution_confirmation_source TEXT,
    baseline_avg_viewers REAL,
    actual_avg_viewers REAL,
    baseline_chat_rate REAL,
    actual_chat_rate REAL,
    effectiveness_score REAL,
    note TEXT,
    recorded_at TEXT NOT NULL,
    source_type TEXT NOT NULL,
    calc_json TEXT,
    FOREIGN KEY (proposal_id) REFERENCES proposals(id),
    FOREIGN KEY (stream_id) REFERENCES streams(id)
))"},
      {"learning_notes", R"(CREATE TABLE IF NOT EXISTS learning_notes (
    id TEXT PRIMARY KEY,
    note_date TEXT NOT NULL,
    scope TEXT NOT NULL,
    note TEXT NOT NULL,
    source_proposal_id TEXT,
    source_outcome_id TEXT,
    weight REAL NOT NULL DEFAULT 1.0,
    created_at TEXT NOT NULL,
    FOREIGN KEY (source_proposal_id) REFERENCES proposals(id),
    FOREIGN KEY (source_outcome_id) REFERENCES outcomes(id)
))"},
      {"missing_data", R"(CREATE TABLE IF NOT EXISTS missing_data (
    id TEXT PRIMARY KEY,
    data_name TEXT NOT NULL,
    why_needed TEXT NOT NULL,
    attempted_source TEXT,
    failure_reason TEXT NOT NULL,
    possible_workaround TEXT,
    priority TEXT NOT NULL DEFAULT 'medium',
    status TEXT NOT NULL DEFAULT 'open',
    first_seen_at TEXT NOT NULL,
    last_seen_at TEXT NOT NULL,
    raw_json TEXT,
    UNIQUE (data_name, attempted_source)
))"},
      {"notifications", R"(CREATE TABLE IF NOT EXISTS notifications (
    id TEXT PRIMARY KEY,
    stream_id TEXT,
    external_id TEXT,
    notification_text TEXT,
    sent_at TEXT,
    stream_title TEXT,
    stream_started_at TEXT,
    sent_count INTEGER,
    open_count INTEGER,
    click_count INTEGER,
    engaged_count INTEGER,
    engagement_rate REAL,
    open_rate REAL,
    click_through_rate REAL,
    followers_notifications_on INTEGER,
    total_followers INTEGER,
    notification_reach_rate REAL,
    source_type TEXT NOT NULL,
    source_name TEXT NOT NULL,
    raw_json TEXT,
    captured_at TEXT NOT NULL,
    FOREIGN KEY (stream_id) REFERENCES streams(id)
))"},
  };
  return defs;
}

IndexDef index_def(std::string_view name, std::string_view table, std::string_view keys, bool unique,
                   std::string_view where) {
  std::string sql = unique ? "CREATE UNIQUE INDEX IF NOT EXISTS " : "CREATE INDEX IF NOT EXISTS ";
  sql.append(name).append(" ON ").append(table).append(" (").append(keys).append(")");
  if (!where.empty()) sql.append(" WHERE ").append(where);
  // The indexes over stored times are this program's own; an earlier build's form
  // of one is replaced.
  const bool over_times = keys.find("julianday(") != std::string_view::npos ||
                          where.find("date(") != std::string_view::npos;
  return IndexDef{std::string(name), std::string(table), std::move(sql), over_times};
}

const std::vector<IndexDef>& index_defs() {
  static const std::vector<IndexDef> defs = [] {
    struct Spec {
      std::string_view name;
      std::string_view table;
      std::string keys;
      bool unique = false;
      std::string_view where = {};
    };
    static const std::string metric_ready_where =
        "ended_at IS NOT NULL AND ended_at <> '' AND " + with_row_prefix(METRIC_READY_SQL, "");
    static const std::string end_day = stored_julianday_sql("ended_at");
    static const std::string metric_end_bucket_keys = end_bucket_sql(end_day) + ", started_at";
    static const std::string measured_where =
        "ended_at IS NOT NULL AND ended_at <> '' AND " + with_row_prefix(LIVE_MONITOR_MEASURED_SQL, "");
    const std::vector<Spec> specs = {
        {"idx_outcomes_proposal_stream", "outcomes", "proposal_id, stream_id", true,
         "proposal_id IS NOT NULL AND stream_id IS NOT NULL"},
        {"idx_notifications_source_external", "notifications", "source_name, external_id", false,
         "external_id IS NOT NULL"},
        {IDX_STREAM_METRICS_SOURCE_EXTERNAL, "stream_metrics", "source_name, external_id", true,
         "external_id IS NOT NULL"},
        {IDX_STREAM_METRICS_SOURCE_EXTERNAL_LOOKUP, "stream_metrics", "source_name, external_id", false,
         "external_id IS NOT NULL"},
        {"idx_proposals_date_kind_title", "proposals", "proposal_date, kind, title"},
        {"idx_fetch_runs_source_started", "fetch_runs", "source_name, started_at DESC, id DESC"},
        {"idx_fetch_runs_source_status_ended", "fetch_runs", "source_name, status, ended_at DESC"},
        {"idx_external_items_source_fetched", "external_items", "source_name, fetched_at DESC"},
        {"idx_external_items_fetched", "external_items", "fetched_at DESC"},
        {"idx_external_items_score_fetched", "external_items", "score DESC, fetched_at DESC"},
        {"idx_external_items_source_score_fetched", "external_items",
         "source_name, score DESC, fetched_at DESC, id DESC"},
        {IDX_EXTERNAL_ITEMS_OBSERVED_AT_UTC, "external_items", EXTERNAL_ITEM_OBSERVED_AT_SQL},
        {"idx_stream_sessions_date_category", "stream_sessions", "session_date, category"},
        // Readiness and data-quality counts.
        // The kept counts' triggers find a stream's sessions (older stores lack the unique key).
        {"idx_stream_sessions_stream", "stream_sessions", "stream_id"},
        // Metric-ready and fully measured sessions by the Julian day of their end:
        // those ending after now come off the kept counts of such sessions.
        {"idx_stream_sessions_metric_ready_end", "stream_sessions", end_day, false, metric_ready_where},
        {"idx_stream_sessions_measured_end", "stream_sessions", end_day, false, measured_where},
        // The latest session start (else its day), and the latest ended session with metrics.
        {"idx_stream_sessions_start_else_day", "stream_sessions", "COALESCE(NULLIF(started_at, ''), session_date)"},
        {"idx_stream_sessions_metric_start_jd", "stream_sessions", "started_at, " + end_day, false,
         LATEST_METRIC_SESSION_SQL},
        // The greatest start of a bucket of ends, kept for the latest ended session with metrics.
        {"idx_stream_sessions_metric_end_bucket", "stream_sessions", metric_end_bucket_keys, false,
         LATEST_METRIC_SESSION_SQL},
        // Whether a stream has an outcome (the backfillable-session count and its kept form).
        {"idx_outcomes_stream", "outcomes", "stream_id"},
        // The app's runtime beside the listed sessions: the earliest run start, and the
        // runs whose latest time is recent enough to overlap them.
        {IDX_LIVE_CAPTURE_RUNS_START_JD, "live_capture_runs", stored_julianday_sql("started_at")},
        {IDX_LIVE_CAPTURE_RUNS_LATEST_JD, "live_capture_runs", LIVE_CAPTURE_RUN_LATEST_DAY_SQL},
        {"idx_chat_messages_stream_sent", "chat_messages", "stream_id, sent_at", false,
         "stream_id IS NOT NULL"},
        {"idx_chat_messages_platform_stream_sent", "chat_messages", "lower(platform), stream_id, sent_at"},
        {"idx_chat_messages_source_sent", "chat_messages", "source_name, sent_at"},
        // The chat import and its link pass.
        {IDX_STREAM_SESSIONS_LONG_WINDOWS, "stream_sessions", "started_at", false, STREAM_SESSION_LONG_WINDOW_SQL},
        {"idx_stream_metrics_stream_source_time", "stream_metrics", "stream_id, source_name, captured_at",
         false, "stream_id IS NOT NULL"},
        // The chat projection's stream look-up: one broadcaster's newest streams.
        {"idx_streams_broadcaster_started", "streams", "broadcaster_id, started_at"},
        {"idx_eventsub_events_event_id", "eventsub_events", "event_id"},
        {"idx_eventsub_projection_queue", "eventsub_events", "projection_status, received_at, id"},
        {"idx_live_capture_runs_stream", "live_capture_runs", "stream_id, started_at"},
        {"idx_stream_collection_runs_stream_phase", "stream_collection_runs", "stream_id, phase, started_at DESC"},
        {"idx_stream_collection_claims_expiry", "stream_collection_claims", "lease_expires_at"},
        {"idx_fetch_runs_parent_source", "fetch_runs", "parent_run_id, source_name, started_at DESC", false,
         "parent_run_id IS NOT NULL"},
        {"idx_channel_snapshots_fetch_run", "channel_snapshots", "fetch_run_id", false,
         "fetch_run_id IS NOT NULL"},
        {"idx_channel_snapshots_source_captured", "channel_snapshots", "source_name, captured_at"},
        {"idx_short_candidates_status_score", "short_candidates", "status, score DESC, created_at DESC"},
        {"idx_short_candidates_video", "short_candidates", "twitch_video_id, start_offset_seconds"},
        {"idx_short_projects_status", "short_projects", "status, updated_at"},
        {"idx_conversation_card_adoptions_proposal", "conversation_card_adoptions",
         "proposal_id, card_key, adopted_at DESC"},
        {"idx_conversation_card_adoptions_short", "conversation_card_adoptions",
         "short_candidate_id, adopted_at DESC"},
        {"idx_short_publish_jobs_status", "short_publish_jobs", "status, platform, updated_at"},
        {"idx_short_publish_jobs_schedule", "short_publish_jobs", "status, scheduled_for, platform"},
        {"idx_competitor_channels_enabled", "competitor_channels", "enabled, platform, updated_at"},
        {"idx_competitor_items_outlier", "competitor_items",
         "competitor_channel_id, outlier_score DESC, published_at DESC"},
        {"idx_oauth_states_provider_expiry", "oauth_states", "provider, expires_at, consumed_at"},
        {"idx_twitch_videos_type_created", "twitch_videos", "video_type, created_at"},
        {"idx_twitch_videos_fetched", "twitch_videos", "fetched_at"},
        {"idx_clips_platform_fetched", "clips", "platform, fetched_at"},
        {"idx_clips_game_id", "clips", "game_id"},
        {"idx_twitch_followers_fetched", "twitch_followers", "fetched_at"},
        {"idx_twitch_chatters_captured", "twitch_chatters", "captured_at"},
        {"idx_trend_topics_experiment_score", "trend_topics", "experiment_score, last_seen_at"},
        {"idx_stream_metrics_source_stream", "stream_metrics", "source_name, stream_id"},
        // Baselines and the stream review.
        // Ended sessions newest first with the figures a baseline reads (the review's
        // target, the baseline candidates), answered from the index alone.
        {"idx_stream_sessions_ended_figures", "stream_sessions",
         "ended_at, started_at, stream_id, category, viewer_coverage_status, chat_coverage_status,"
         " first_15min_coverage_status, avg_viewers, peak_viewers, chat_count, unique_chatters, messages_per_minute,"
         " first_15min_chat_count, first_15min_unique_chatters",
         false, "ended_at IS NOT NULL"},
        // The dashboard figures' follower counts of each stream (its auxiliary metrics).
        {"idx_stream_metrics_dashboard_followers", "stream_metrics", "source_name, stream_id, follower_count", false,
         "source_name IN ('creator_dashboard_csv', 'creator_dashboard_text', 'manual_override')"},
        // A stream's newest go-live notification (its auxiliary metrics).
        {"idx_notifications_stream_captured", "notifications", "stream_id, captured_at DESC, id DESC"},
        // The own channel's newest snapshots (the next-stream premise on every page).
        {"idx_channel_snapshots_broadcaster_captured", "channel_snapshots", "broadcaster_id, captured_at"},
        // Archive videos of a session (the readiness check of viewer figures, per session).
        {"idx_twitch_videos_local_stream", "twitch_videos", "local_stream_id"},
        // The newest sessions first (the pages' recent sessions and coverage).
        {"idx_stream_sessions_started", "stream_sessions", "started_at"},
        {"idx_stream_sessions_start_or_day", "stream_sessions", "COALESCE(started_at, session_date)"},
        // The open capture run (the lease) that every page and health check reads.
        {"idx_live_capture_runs_open", "live_capture_runs", "started_at", false, "ended_at IS NULL OR ended_at = ''"},
    };
    std::vector<IndexDef> out;
    out.reserve(specs.size());
    for (const Spec& s : specs) {
      out.push_back(index_def(s.name, s.table, s.keys, s.unique, s.where));
    }
    return out;
  }();
  return defs;
}

constexpr std::array<DataSourceSeed, 11> DEFAULT_DATA_SOURCES{{
    {"twitch_helix", "auto", "https://api.twitch.tv/helix"},
    {"twitch_eventsub", "auto", "https://dev.twitch.tv/docs/eventsub"},
    {"ombrel_comment_viewer", "auto", "http://127.0.0.1:17321"},
    {"rss_news", "auto", std::nullopt},
    {"x_api_trends", "auto", "https://api.x.com/2/trends"},
    {"x_api_news", "auto", "https://api.x.com/2/news"},
    {"creator_dashboard_csv", "import", std::nullopt},
    {"creator_dashboard_text", "import", std::nullopt},
    {"chat_log_import", "import", std::nullopt},
    {"manual_override", "manual_override", std::nullopt},
    {"manual_note", "manual_note", std::nullopt},
}};

}  // namespace

// The date functions read a "Z" or +HH:MM suffix (also after a blank) and give
// NULL for anything else trailing; a published_at that is present but unreadable
// gives NULL rather than falling back to fetched_at.
const char* const EXTERNAL_ITEM_OBSERVED_AT_SQL =
    R"SQL((CASE WHEN trim(coalesce(published_at, '')) GLOB '????-??-??T??:??:??*' THEN strftime('%Y-%m-%dT%H:%M:%S+00:00', trim(coalesce(published_at, ''))) WHEN trim(coalesce(published_at, '')) = '' AND trim(coalesce(fetched_at, '')) GLOB '????-??-??T??:??:??*' THEN strftime('%Y-%m-%dT%H:%M:%S+00:00', trim(coalesce(fetched_at, ''))) END))SQL";

const char* const LATEST_METRIC_SESSION_SQL =
    "ended_at IS NOT NULL AND ended_at <> '' AND ((viewer_coverage_status IN ('full', 'summary') AND"
    " (avg_viewers IS NOT NULL OR peak_viewers IS NOT NULL)) OR chat_coverage_status IN ('full', 'summary')"
    " OR first_15min_coverage_status = 'full')";

// Spelled as stored_julianday_sql (stored_time_sql.h) spells a stored time's day.
#define CORVANE_STORED_DAY(c) "julianday(CASE WHEN " c " GLOB '*[0-9]*' THEN " c " END)"

const char* const LIVE_CAPTURE_RUN_LATEST_DAY_SQL =
    "(CASE WHEN " CORVANE_STORED_DAY("started_at") " IS NULL OR (COALESCE(ended_at, '') <> '' AND "
    CORVANE_STORED_DAY("ended_at") " IS NULL) OR (COALESCE(heartbeat_at, '') <> '' AND "
    CORVANE_STORED_DAY("heartbeat_at") " IS NULL) THEN 1e300 ELSE max(" CORVANE_STORED_DAY("started_at") ", ifnull("
    CORVANE_STORED_DAY("ended_at") ", 0), ifnull(" CORVANE_STORED_DAY("heartbeat_at") ", 0)) END)";

// The day after the start's day is read only of a start written as YYYY-MM-DD
// (SQLite evaluates both sides of AND in a value).
const char* const STREAM_SESSION_LONG_WINDOW_SQL =
    "NOT COALESCE(substr(started_at, 1, 10) GLOB '[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9]'"
    " AND (ended_at IS NULL OR (substr(ended_at, 1, 10) GLOB '[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9]'"
    " AND substr(ended_at, 1, 10) <= date(CASE WHEN substr(started_at, 1, 10) GLOB"
    " '[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9]' THEN substr(started_at, 1, 10) END, '+1 day')))"
    " AND (duration_seconds IS NULL OR duration_seconds < 86400), 0)";

#undef CORVANE_STORED_DAY

const char* const EXTERNAL_ITEM_UPSERT =
    " ON CONFLICT(source_name, external_id) DO UPDATE SET"
    " source_type = excluded.source_type,"
    " category = excluded.category,"
    " title = excluded.title,"
    " url = excluded.url,"
    " author = excluded.author,"
    " published_at = excluded.published_at,"
    " fetched_at = excluded.fetched_at,"
    " language = excluded.language,"
    " body_text = excluded.body_text,"
    " summary = excluded.summary,"
    " tags_json = excluded.tags_json,"
    " score = excluded.score,"
    " raw_json = excluded.raw_json";

const char* const SEED_DATA_SOURCE_SQL =
    "INSERT INTO data_sources (id, name, source_type, url, enabled, reliability, created_at)"
    " SELECT ?1, ?2, ?3, ?4, 1, 0.8, ?5"
    " WHERE NOT EXISTS (SELECT 1 FROM data_sources WHERE name = ?2)";

const MissingDataSeed SEEDED_MISSING_DATA{
    "go_live_notification_engagement",
    "Measure whether go-live notification text and stream title caused followers to open the stream.",
    "twitch_helix",
    "No public Helix endpoint has been confirmed for Creator Dashboard go-live notification engagement metrics.",
    "Creator Dashboard export, browser automation, screenshot OCR, or future official API.",
    "high",
    "open",
};

std::span<const TableDef> schema_tables() { return table_defs(); }

const std::string& schema_tables_script() {
  static const std::string script = [] {
    std::string s = "PRAGMA foreign_keys = ON;\n";
    for (const TableDef& t : table_defs()) s.append(t.create_sql).append(";\n");
    return s;
  }();
  return script;
}

std::span<const IndexDef> schema_indexes() { return index_defs(); }

bool same_index_definition(std::string_view stored_sql, const IndexDef& def) {
  // sqlite_master keeps the statement without its IF NOT EXISTS.
  constexpr std::string_view kIfNotExists = "IF NOT EXISTS ";
  std::string expected = def.create_sql;
  if (const std::size_t at = expected.find(kIfNotExists); at != std::string::npos) expected.erase(at, kIfNotExists.size());
  return stored_sql == expected;
}

std::span<const DataSourceSeed> default_data_sources() { return DEFAULT_DATA_SOURCES; }

}  // namespace corvane::store
