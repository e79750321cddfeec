// The uploads as the publishing operations call them: the publish job row and
// the TikTok review behind the upload clients' hooks.
#include "corvane/shorts/publish_clients.h"
#include "corvane/shorts/publish_jobs.h"
#include "corvane/shorts/tiktok_review.h"
#include "corvane/store/json.h"
#include "corvane/store/timeutil.h"

namespace corvane::shorts {

nlohmann::json upload_youtube(store::Db& db, platform::HttpTransport& transport, const nlohmann::json& job,
                              const std::filesystem::path& file_path) {
  const std::string job_id = detail::text(job, "id");
  RecordUploadSession record = [&](const nlohmann::json& reply) {
    db.execute("UPDATE short_publish_jobs SET response_json = ?, updated_at = ? WHERE id = ? AND status = 'uploading'",
               {store::json_dumps(reply), store::now_iso(), job_id});
    db.commit();
  };
  return upload_youtube(db, transport, job, file_path, record);
}

nlohmann::json upload_tiktok(store::Db& db, platform::HttpTransport& transport, const nlohmann::json& job,
                             const std::filesystem::path& file_path) {
  const std::string job_id = detail::text(job, "id");
  TikTokPostHooks hooks;
  hooks.validate_consumed_review = [&](const nlohmann::json& reviewed) {
    return validate_tiktok_review_request(db, reviewed, false);
  };
  hooks.current_account = [&](const std::string& token) { return tiktok_current_account(db, transport, token); };
  hooks.creator_info_hash = [](const nlohmann::json& info) { return tiktok_creator_info_hash(info); };
  hooks.record_init = [&](const std::string& publish_id, const nlohmann::json& answer) {
    db.execute("UPDATE short_publish_jobs SET remote_id = ?, response_json = ?, updated_at = ? "
               "WHERE id = ? AND status = 'uploading'",
               {publish_id, store::json_dumps(answer), store::now_iso(), job_id});
    db.commit();
  };
  return upload_tiktok(db, transport, job, file_path, hooks);
}

}  // namespace corvane::shorts
