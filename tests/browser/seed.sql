-- A small store for the dashboard's layout check: every section has something to
-- show. The rendered short's file is written by the test (output/shorts/).
INSERT INTO settings (key, value, updated_at) VALUES
  ('TWITCH_BROADCASTER_ID', 'own-1', '2026-12-26T10:00:00+00:00'),
  -- A refresh whose every collection failed names each step in its tile.
  ('DAILY_REFRESH_LAST_RESULT', '{"status":"partial","started_at":"2026-12-26T23:00:00+00:00",'
   || '"completed_at":"2026-12-26T23:01:00+00:00","proposal_date":"2026-12-27","failures":['
   || '{"step":"channel_info","error":"x"},{"step":"followers","error":"x"},{"step":"chatters","error":"x"},'
   || '{"step":"rss","error":"x"},{"step":"top_games","error":"x"},{"step":"streams","error":"x"},'
   || '{"step":"clips","error":"x"},{"step":"videos","error":"x"}]}', '2026-12-26T23:01:00+00:00');

INSERT INTO streams (id, platform, platform_stream_id, broadcaster_id, broadcaster_login, title, category, started_at,
                     ended_at, duration_seconds, source_type, source_name, created_at, updated_at) VALUES
  ('stream_1', 'twitch', 's1', 'own-1', 'own', '朝の雑談とゲームニュースを読む配信', 'Just Chatting',
   '2026-12-24T11:00:00+00:00', '2026-12-24T13:00:00+00:00', 7200, 'auto', 'twitch_helix',
   '2026-12-24T11:00:00+00:00', '2026-12-24T13:00:00+00:00'),
  ('stream_2', 'twitch', 's2', 'own-1', 'own', 'Elden Ring DLC 初見 ボス連戦 part 3', 'ELDEN RING',
   '2026-12-25T11:00:00+00:00', '2026-12-25T14:30:00+00:00', 12600, 'auto', 'twitch_helix',
   '2026-12-25T11:00:00+00:00', '2026-12-25T14:30:00+00:00'),
  ('stream_3', 'twitch', 's3', 'own-1', 'own', '視聴者参加型マリオカート大会', 'Mario Kart 8 Deluxe',
   '2026-12-26T11:00:00+00:00', '2026-12-26T13:15:00+00:00', 8100, 'auto', 'twitch_helix',
   '2026-12-26T11:00:00+00:00', '2026-12-26T13:15:00+00:00');

INSERT INTO stream_metrics (id, stream_id, captured_at, viewer_count, chat_count, unique_chatters, avg_viewers,
                            peak_viewers, source_type, source_name) VALUES
  ('metric_1', 'stream_1', '2026-12-24T13:05:00+00:00', NULL, 1234, 85, 42.5, 61, 'import', 'creator_dashboard_text'),
  ('metric_2', 'stream_2', '2026-12-25T14:35:00+00:00', NULL, 2310, 120, 55, 90, 'import', 'creator_dashboard_text'),
  ('metric_3', 'stream_3', '2026-12-26T13:20:00+00:00', NULL, 987, 70, 38.25, 52, 'import', 'creator_dashboard_text');

INSERT INTO twitch_videos (id, video_id, local_stream_id, broadcaster_id, title, url, created_at, video_type,
                           duration_seconds, fetched_at, source_type, source_name) VALUES
  ('video_v1', 'v1', 'stream_2', 'own-1', 'Elden Ring DLC 初見 ボス連戦 part 3', 'https://www.twitch.tv/videos/v1',
   '2026-12-25T11:00:00+00:00', 'archive', 12600, '2026-12-25T15:00:00+00:00', 'auto', 'twitch_videos');

INSERT INTO short_candidates (id, twitch_video_id, stream_id, source_kind, start_offset_seconds, end_offset_seconds,
                              score, confidence, title, reason, transcript_preview, evidence_json, data_quality,
                              status, created_at, updated_at) VALUES
  ('cand_1', 'v1', 'stream_2', 'chat_peak', 3725, 3755, 0.82, 0.64, 'ボス撃破の瞬間にチャットが爆発',
   '撃破直後の30秒でチャットが通常の4倍に増えた。', '「いけるいける！……やったー！」',
   '{"sources": ["chat_peak", "viewer_clip"], "outcome_history": {"sample_size": 1, "minimum_sample_size": 3}}',
   'medium', 'proposed', '2026-12-26T09:00:00+00:00', '2026-12-26T09:00:00+00:00'),
  ('cand_2', 'v1', 'stream_2', 'viewer_clip', 5400, 5430, 0.61, 0.5, '視聴者クリップ: まさかの落下死',
   '視聴者が作成したクリップが3本重なった区間。', NULL, '{"sources": ["viewer_clip"]}', 'low', 'proposed',
   '2026-12-26T09:00:00+00:00', '2026-12-26T09:00:00+00:00'),
  ('cand_3', 'v1', 'stream_2', 'chat_peak', 7000, 7040, 0.9, 0.7, '初見で隠し通路を見つけた場面',
   'チャットの「！？」が集中。', NULL, '{}', 'medium', 'rendered', '2026-12-26T09:00:00+00:00',
   '2026-12-26T09:30:00+00:00');

INSERT INTO short_projects (id, candidate_id, output_path, layout_mode, caption_title, caption_text, hashtags_json,
                            status, selected_at, rendered_at, updated_at) VALUES
  ('project_1', 'cand_3', 'output/shorts/project_1.mp4', 'fit_blur', '初見で隠し通路を見つけた場面',
   '隠し通路に気付いた瞬間の反応です。', '["EldenRing", "初見"]', 'rendered', '2026-12-26T09:10:00+00:00',
   '2026-12-26T09:30:00+00:00', '2026-12-26T09:30:00+00:00');

INSERT INTO short_publish_jobs (id, project_id, platform, privacy_status, title, description, status, created_at,
                                updated_at) VALUES
  ('job_yt', 'project_1', 'youtube', 'private', '初見で隠し通路を見つけた場面', '隠し通路に気付いた瞬間の反応です。',
   'ready_for_review', '2026-12-26T09:30:00+00:00', '2026-12-26T09:30:00+00:00'),
  ('job_tt', 'project_1', 'tiktok', 'SELF_ONLY', '初見で隠し通路を見つけた場面', NULL, 'ready_for_review',
   '2026-12-26T09:30:00+00:00', '2026-12-26T09:30:00+00:00');

INSERT INTO proposals (id, proposal_date, kind, title, body, expected_effect, success_metric, risk, confidence,
                       final_score, data_quality, source_availability_json, score_components_json, experiment_json,
                       status, ai_provider, source_type, source_name, response_json, created_at) VALUES
  ('proposal_active', '2026-12-26', 'topic', '年末のゲームニュースを3本だけ読んで感想を聞く',
   '冒頭15分で3本のニュースを紹介し、視聴者に一番気になったものを聞く。', '冒頭のコメント速度が上がる',
   'first_15min_messages_per_minute が過去中央値より高い', '話題が散らばると間延びする', 0.62, 0.71, 'medium',
   '{"external_items": {"available": true, "count": 12}, "trend_topics": {"available": false}}',
   '{"market_score": 0.6, "channel_affinity_score": 0.55, "final_score": 0.71}',
   '{"role": "daily_talk_flow", "stream_title": "年末ゲームニュース雑談", "viewer_question": "今年一番驚いたニュースは？",
     "stop_rule": "反応が薄ければ2本目で切り上げる", "comparison_baseline": "直近3配信の冒頭15分",
     "talk_flow": [{"order": 1, "topic": "大型アップデートの告知", "topic_type": "game_news", "summary": "人気作の年末アップデート内容",
                    "source_name": "ゲームニュース", "source_url": "https://example.com/news/1", "talking_angle": "自分が遊んだ感想から入る"},
                   {"order": 2, "topic": "インディーゲームの受賞作", "topic_type": "game_culture", "summary": "年間ベストに選ばれた小規模作品"}]}',
   'accepted', 'rules', 'engine', 'rules', '{}', '2026-12-26T08:00:00+00:00'),
  ('proposal_a', '2026-12-27', 'strategy', '配信冒頭で前回のハイライトを30秒だけ振り返る',
   '前回の見どころを短く振り返ってから本編に入る。', '途中参加の視聴者が流れを掴みやすくなる',
   'unique_chatters が過去中央値以上', '振り返りが長引くと離脱する', 0.55, 0.64, 'medium',
   '{"stream_history": {"available": true, "count": 3}, "clips": {"available": false}}',
   '{"market_score": 0.4, "channel_fit_score": 0.7, "freshness_score": 0.5, "final_score": 0.64}',
   '{"experiment_format": "comparison", "run_of_show": [{"time": "0:00", "action": "挨拶と今日の予定"}, {"time": "0:02", "action": "前回ハイライト"}]}',
   'pending', 'rules', 'engine', 'rules', '{}', '2026-12-27T06:00:00+00:00'),
  ('proposal_b', '2026-12-27', 'topic', 'マリオカート大会の参加ルールを視聴者投票で決める',
   '参加条件を2択で投票してもらう。', 'チャット参加者が増える', 'messages_per_minute が上がる',
   '投票が割れると決まらない', 0.48, 0.58, 'low', '{}', '{"market_score": 0.5, "final_score": 0.58}',
   '{"experiment_format": "choice_vote"}', 'pending', 'rules', 'engine', 'rules', '{}', '2026-12-27T06:00:00+00:00');

INSERT INTO decisions (id, proposal_id, status, reason_code, decided_at, source_type) VALUES
  ('decision_1', 'proposal_active', 'accepted', 'selected_in_dashboard', '2026-12-26T08:30:00+00:00', 'dashboard');

INSERT INTO trend_topics (id, topic_name, category, first_seen_at, last_seen_at, source_count, mention_count,
                          freshness_score, market_score, channel_fit_score, experiment_score, why_now,
                          why_for_this_channel, risk_reason, suggested_test) VALUES
  ('topic_1', 'game', 'game_news', '2026-12-26T00:00:00+00:00', '2026-12-27T00:00:00+00:00', 3, 14, 0.8, 0.62, 0.55,
   0.6, '複数の配信で同時に話題になっている', '過去にゲームニュース回の反応が良かった', '特になし', '冒頭で1本だけ紹介する'),
  ('topic_2', 'Elden Ring DLC', 'twitch_category', '2026-12-25T00:00:00+00:00', '2026-12-27T00:00:00+00:00', 2, 9,
   0.7, 0.7, 0.8, 0.66, 'DLCの配信が増えている', 'part 3 まで続けている', 'ネタバレ注意', 'ボス戦の前に予想を聞く');

INSERT INTO competitor_channels (id, platform, identifier, display_name, enabled, last_fetched_at, fetch_status,
                                 created_at, updated_at) VALUES
  ('comp_1', 'twitch', 'rival_streamer', 'ライバル配信者', 1, '2026-12-27T05:00:00+00:00', 'ok',
   '2026-12-20T00:00:00+00:00', '2026-12-27T05:00:00+00:00'),
  ('comp_2', 'youtube', 'UCabcdefghijklmnopqrstuv', NULL, 1, NULL, NULL, '2026-12-20T00:00:00+00:00',
   '2026-12-20T00:00:00+00:00');

INSERT INTO competitor_items (id, competitor_channel_id, platform_content_id, title, url, published_at, view_count,
                              outlier_score, fetched_at) VALUES
  ('item_1', 'comp_1', 'vid1', '【神回】年末ホラーゲーム耐久 12時間', 'https://www.twitch.tv/videos/vid1',
   '2026-12-26T10:00:00+00:00', 15400, 3.4, '2026-12-27T05:00:00+00:00'),
  ('item_2', 'comp_1', 'vid2', '雑談しながらお絵描き', 'https://www.twitch.tv/videos/vid2', '2026-12-25T10:00:00+00:00',
   2100, NULL, '2026-12-27T05:00:00+00:00');

INSERT INTO fetch_runs (id, source_name, started_at, ended_at, status, fetched_count, error) VALUES
  ('run_1', 'rss', '2026-12-27T05:00:00+00:00', '2026-12-27T05:00:05+00:00', 'ok', 12, NULL),
  ('run_2', 'twitch_helix', '2026-12-27T05:00:00+00:00', '2026-12-27T05:00:01+00:00', 'error', 0,
   'Missing Twitch credentials');

INSERT INTO external_items (id, source_type, source_name, external_id, category, title, url, published_at,
                            fetched_at) VALUES
  ('ext_1', 'rss', 'rss', 'n1', 'game_news', '人気作の年末アップデートが発表', 'https://example.com/news/1',
   '2026-12-27T02:00:00+00:00', '2026-12-27T05:00:03+00:00');

INSERT INTO notifications (id, stream_id, notification_text, sent_at, stream_title, sent_count, engaged_count,
                           click_through_rate, notification_reach_rate, source_type, source_name, captured_at) VALUES
  ('notif_1', 'stream_3', '視聴者参加型マリオカート大会を始めます！', '2026-12-26T11:00:00+00:00',
   '視聴者参加型マリオカート大会', 820, 64, 0.078, 0.41, 'import', 'creator_dashboard_text',
   '2026-12-26T13:30:00+00:00');

INSERT INTO missing_data (id, data_name, why_needed, attempted_source, failure_reason, possible_workaround, priority,
                          status, first_seen_at, last_seen_at) VALUES
  ('missing_1', 'twitch_api_credentials', 'Required for automatic Twitch streams, top games, clips, and channel metadata fetching.',
   'twitch_helix', 'TWITCH_CLIENT_ID or TWITCH_ACCESS_TOKEN is not configured.',
   'Run auth/config setup or set environment variables.', 'high', 'open', '2026-12-26T00:00:00+00:00',
   '2026-12-27T05:00:00+00:00'),
  ('missing_2', 'notification_engagement', 'Needed to judge go-live notification effects.', 'creator_dashboard_csv',
   'No notification analytics export was found.',
   'Export go-live notification analytics CSV with open/click metrics and place it in data/imports/notifications/.',
   'medium', 'open', '2026-12-26T00:00:00+00:00', '2026-12-27T05:00:00+00:00');
