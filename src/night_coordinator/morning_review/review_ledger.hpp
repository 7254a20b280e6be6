#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "model/json/fields.hpp"
#include "platform/file_lock.hpp"
#include "platform/files.hpp"
#include "platform/time_text.hpp"

// The user's morning reviews of one approved night: each review keeps the evidence fingerprint it
// was made on, so a later change of the evidence shows. One ledger file per plan, replaced whole
// under an advisory lease.
namespace keldane::night_coordinator::morning_review {

struct ReviewRecord {
  std::string draft_id;
  std::string evidence_fingerprint;  // 64 hexadecimal digits
  std::string reviewed_at;           // RFC 3339 in UTC ending in "Z"
  // The run the item's evidence came from, as its route names it; none for an item without one.
  std::optional<std::string> task_id;

  bool operator==(const ReviewRecord&) const = default;
};

struct ReviewLedger {
  std::uint32_t version = 1;
  std::string plan_id;
  std::vector<ReviewRecord> reviews;  // in the order they were made, at most 100

  bool operator==(const ReviewLedger&) const = default;
};

// <data>/keldane/morning-reviews; created by the first change.
std::filesystem::path root();

std::optional<std::filesystem::path> ledger_path(const std::filesystem::path& folder, std::string_view plan_id);

// The plan's exclusive lease; refused at once when another change holds it.
Result<platform::FileLease> acquire_mutation_lease(const std::filesystem::path& folder, std::string_view plan_id);

// The plan's ledger; nothing when it has none yet. No review's stamp is held against `now`: a clock
// set back after a mark is no damage, and the ledger's order, not its stamps, tells which review
// stands.
Result<std::optional<ReviewLedger>> load_at(const std::filesystem::path& folder, std::string_view plan_id,
                                            platform::WallTime now);

Status validate(const ReviewLedger& ledger);

// Writes succeed once the new ledger stands under its name: a folder that could not be synced after
// that is the result's warning, not a failure. The forms without a folder drop the warning.
Result<platform::Written> update_at(const std::filesystem::path& folder, const ReviewLedger& ledger,
                                    platform::WallTime now);

// Records the review of one item, replacing an earlier review of the same item.
Result<platform::Written> mark_at(const std::filesystem::path& folder, std::string_view plan_id,
                                  std::string_view draft_id, std::string_view evidence_fingerprint,
                                  platform::WallTime reviewed_at,
                                  const std::optional<std::string>& task_id = std::nullopt);
Status mark(std::string_view plan_id, std::string_view draft_id, std::string_view evidence_fingerprint,
            platform::WallTime reviewed_at, const std::optional<std::string>& task_id = std::nullopt);

// The runs whose items the user has reviewed, on any night whose ledger can be read but
// `except_plan`; a ledger that cannot be read adds none.
std::set<std::string, std::less<>> reviewed_task_ids_at(const std::filesystem::path& folder, platform::WallTime now,
                                                        std::string_view except_plan = {});
std::set<std::string, std::less<>> reviewed_task_ids(platform::WallTime now, std::string_view except_plan = {});

// The review of one item as it stands; none when it has none.
Result<std::optional<ReviewRecord>> review_of_at(const std::filesystem::path& folder, std::string_view plan_id,
                                                 std::string_view draft_id, platform::WallTime now);
Result<std::optional<ReviewRecord>> review_of(std::string_view plan_id, std::string_view draft_id,
                                              platform::WallTime now);

// Puts back what an item's review was before a change that did not go through as a whole:
// `previous`, or no review.
Result<platform::Written> restore_at(const std::filesystem::path& folder, std::string_view plan_id,
                                     std::string_view draft_id, const std::optional<ReviewRecord>& previous,
                                     platform::WallTime now);
Status restore(std::string_view plan_id, std::string_view draft_id, const std::optional<ReviewRecord>& previous,
               platform::WallTime now);

// Drops the review of one item; a plan without a ledger is left without one.
Result<platform::Written> remove_at(const std::filesystem::path& folder, std::string_view plan_id,
                                    std::string_view draft_id, platform::WallTime now);
Status remove(std::string_view plan_id, std::string_view draft_id, platform::WallTime now);

}  // namespace keldane::night_coordinator::morning_review

namespace keldane {

template <>
struct json::Fields<night_coordinator::morning_review::ReviewRecord> {
  using R = night_coordinator::morning_review::ReviewRecord;
  static constexpr std::string_view name = "ReviewRecord";
  static constexpr auto list = json::fields(json::field("draft_id", &R::draft_id),
                                            json::field("evidence_fingerprint", &R::evidence_fingerprint),
                                            json::field("reviewed_at", &R::reviewed_at),
                                            json::field("task_id", &R::task_id));
};

template <>
struct json::Fields<night_coordinator::morning_review::ReviewLedger> {
  using R = night_coordinator::morning_review::ReviewLedger;
  static constexpr std::string_view name = "ReviewLedger";
  static constexpr auto list = json::fields(json::field("version", &R::version), json::field("plan_id", &R::plan_id),
                                            json::field("reviews", &R::reviews));
};

}  // namespace keldane
