#include "night_coordinator/ledger/plan_ledger.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <system_error>

#include "model/json/json.hpp"
#include "platform/files.hpp"
#include "platform/folders.hpp"
#include "platform/newest_files.hpp"
#include "platform/file_time.hpp"

namespace keldane::night_coordinator::ledger {
namespace {

// About a second: longer than any probe holds the lock, short enough for a launch's reply wait.
constexpr int kLeaseAttempts = 20;
constexpr auto kLeaseInterval = std::chrono::milliseconds(50);
constexpr std::size_t kMaxReplacedFiles = 10;
// How far a plan file's time can fall before its approval: a file system that keeps whole seconds
// takes up to a second off, and file times come from the kernel's coarse clock, a few milliseconds
// behind the clock that stamped the approval just before the plan's first write.
constexpr auto kApprovalBeforeWrite = std::chrono::seconds(2);

constexpr auto kUnsafeId = "밤 coordinator 식별자가 안전하지 않습니다.";
constexpr auto kUnsafeLeaseId = "밤 coordinator lease 식별자가 안전하지 않습니다.";
constexpr auto kNoFolder = "밤 coordinator 원장 폴더를 만들지 못했습니다.";
constexpr auto kBoundary = "밤 coordinator 원장 파일 경계가 올바르지 않습니다.";

std::string plan_file(const std::filesystem::path& folder, std::string_view plan_id) {
  return (folder / (std::string(plan_id) + ".json")).string();
}

std::string lease_file(const std::filesystem::path& folder, std::string_view plan_id) {
  return (folder / (std::string(plan_id) + ".lock")).string();
}

// When the file was last written; nothing when it cannot be told.
std::optional<platform::WallTime> written_at(const std::filesystem::path& path) {
  const auto info = platform::status_of(path.string());
  if (!info) return std::nullopt;
  return platform::file_wall_time(info->st_mtim);
}

}  // namespace

std::filesystem::path root() { return platform::night_plans_dir(); }

Result<std::string> encode(const CoordinatorPlan& plan) {
  KELDANE_TRY_STATUS(validate(plan));
  json::Writer writer(json::Layout::pretty);
  json::write(writer, plan);
  if (writer.saw_non_finite()) return fail("밤 coordinator 계획을 직렬화하지 못했습니다.");
  std::string bytes = writer.take();
  if (bytes.size() > kMaxPlanBytes) return fail("밤 coordinator 계획이 4MB 경계를 넘었습니다.");
  return bytes;
}

Result<platform::Written> claim_at(const std::filesystem::path& folder, const CoordinatorPlan& plan) {
  const auto bytes = KELDANE_TRY(encode(plan));
  if (auto made = platform::ensure_private_dir(folder.string()); !made) {
    return fail(platform::failure_text(kNoFolder, made.error()));
  }
  if (!safe_plan_id(plan.idempotency_key)) return fail(kUnsafeId);
  auto created = platform::create_new(plan_file(folder, plan.idempotency_key), bytes);
  if (created) return *created;
  if (created.error().kind == platform::FileErrorKind::AlreadyExists) {
    return fail("같은 승인 계획이 이미 있어 coordinator 중복 실행을 막았습니다.");
  }
  // A failed write takes its half-written file away again; nothing has been launched yet, so the
  // same plan may be claimed once more.
  if (created.error().step == platform::FileStep::CreateNew) {
    return fail(platform::failure_text("밤 coordinator 계획을 만들지 못했습니다.", created.error()));
  }
  return fail("밤 coordinator 계획을 안전하게 기록하지 못했습니다.");
}

Status claim(const CoordinatorPlan& plan) {
  KELDANE_TRY_STATUS(claim_at(root(), plan));
  return {};
}

Result<platform::Written> update_at(const std::filesystem::path& folder, const CoordinatorPlan& plan) {
  const auto bytes = KELDANE_TRY(encode(plan));
  if (!safe_plan_id(plan.idempotency_key)) return fail(kUnsafeId);
  const auto path = plan_file(folder, plan.idempotency_key);
  const auto info = platform::status_of(path);
  if (!info) return fail(platform::failure_text("갱신할 밤 coordinator 계획을 찾지 못했습니다.", info.error()));
  if (!S_ISREG(info->st_mode)) return fail("밤 coordinator 계획 경로가 일반 파일이 아닙니다.");
  auto replaced = platform::replace_atomically(path, bytes);
  if (replaced) return *replaced;
  return fail(platform::failure_text(platform::replace_failure_text(
      replaced.error(), {.temporary = "밤 coordinator 임시 원장을 만들지 못했습니다.",
                         .contents = "밤 coordinator 갱신 내용을 기록하지 못했습니다.",
                         .rename = "밤 coordinator 계획을 원자적으로 갱신하지 못했습니다."}),
                                        replaced.error()));
}

Status update(const CoordinatorPlan& plan) {
  KELDANE_TRY_STATUS(update_at(root(), plan));
  return {};
}

namespace {

// The file's bytes; nothing when no file has the plan's name.
Result<std::optional<std::string>> plan_bytes(const std::filesystem::path& folder, std::string_view plan_id) {
  if (!safe_plan_id(plan_id)) return fail(kUnsafeId);
  const auto path = plan_file(folder, plan_id);
  const auto info = platform::status_of(path);
  if (!info) {
    if (info.error().kind == platform::FileErrorKind::NotFound) return std::optional<std::string>();
    return fail(platform::failure_text("밤 coordinator 원장 메타데이터를 읽지 못했습니다.", info.error()));
  }
  if (!S_ISREG(info->st_mode) || static_cast<std::uint64_t>(info->st_size) > kMaxPlanBytes) return fail(kBoundary);
  auto bytes = platform::read_file_capped(path, kMaxPlanBytes, platform::FollowSymlinks::No);
  if (!bytes) {
    switch (bytes.error().kind) {
      case platform::FileErrorKind::NotFound: return std::optional<std::string>();
      case platform::FileErrorKind::TooLarge:
      case platform::FileErrorKind::NotRegular:
      case platform::FileErrorKind::SymlinkRefused: return fail(platform::failure_text(kBoundary, bytes.error()));
      default: return fail("밤 coordinator 원장을 열지 못했습니다.");
    }
  }
  return std::optional<std::string>(std::move(*bytes));
}

Status checked(const CoordinatorPlan& plan, std::string_view plan_id) {
  KELDANE_TRY_STATUS(validate(plan));
  if (plan.idempotency_key != plan_id) return fail("밤 coordinator 원장 파일명과 계약 식별자가 다릅니다.");
  return {};
}

// The last member of that key, as Node::find finds it, to change in place.
json::Node* member_of(json::Node& node, std::string_view key) {
  for (auto member = node.members.rbegin(); member != node.members.rend(); ++member) {
    if (member->key == key) return &member->value;
  }
  return nullptr;
}

// An item's snapshots as they would read alone: why they cannot, if they cannot.
std::optional<std::string> snapshot_damage(const json::Node& item) {
  auto read = json::read_node<CoordinatorItem>(item);
  if (!read) return read.error();
  if (auto valid = validate_snapshots(*read); !valid) return valid.error();
  return std::nullopt;
}

// The plan with every item whose workspace snapshots are damaged read without them, each such
// item saying why; nothing when the damage lies elsewhere too.
std::optional<CoordinatorPlan> salvage(std::string_view bytes, std::string_view plan_id) {
  auto root = json::parse(bytes);
  if (!root || !root->is_object()) return std::nullopt;
  std::vector<std::pair<std::pair<std::size_t, std::size_t>, std::string>> damaged;
  json::Node* lanes = member_of(*root, "lanes");
  if (lanes == nullptr || !lanes->is_array()) return std::nullopt;
  for (std::size_t lane = 0; lane < lanes->items.size(); ++lane) {
    json::Node* items = lanes->items[lane].is_object() ? member_of(lanes->items[lane], "items") : nullptr;
    if (items == nullptr || !items->is_array()) return std::nullopt;
    for (std::size_t index = 0; index < items->items.size(); ++index) {
      json::Node& item = items->items[index];
      if (!item.is_object()) return std::nullopt;
      auto why = snapshot_damage(item);
      if (!why) continue;
      json::Node without = item;
      for (auto& member : without.members) {
        if (member.key == "workspace_baseline" || member.key == "workspace_final") member.value = json::Node{};
      }
      if (snapshot_damage(without)) continue;  // the item is damaged beyond its snapshots
      item = std::move(without);
      damaged.push_back({{lane, index}, std::move(*why)});
    }
  }
  if (damaged.empty()) return std::nullopt;
  auto plan = json::read_node<CoordinatorPlan>(*root);
  if (!plan || !checked(*plan, plan_id)) return std::nullopt;
  for (auto& [at, why] : damaged) plan->lanes[at.first].items[at.second].evidence_damage = std::move(why);
  return std::move(*plan);
}

Result<std::optional<CoordinatorPlan>> load_bytes(std::string_view bytes, std::string_view plan_id, bool salvaging) {
  auto plan = json::read_text<CoordinatorPlan>(bytes);
  Status valid = plan ? checked(*plan, plan_id) : Status(fail("밤 coordinator 원장 형식이 올바르지 않습니다."));
  if (valid) return std::optional<CoordinatorPlan>(std::move(*plan));
  if (salvaging) {
    if (auto salvaged = salvage(bytes, plan_id)) return std::optional<CoordinatorPlan>(std::move(*salvaged));
  }
  return fail(valid.error());
}

// A listing only reads: it may show a night whose damaged snapshots it left out.
Result<std::optional<CoordinatorPlan>> load_for_listing(const std::filesystem::path& folder,
                                                        std::string_view plan_id) {
  auto bytes = KELDANE_TRY(plan_bytes(folder, plan_id));
  if (!bytes) return std::optional<CoordinatorPlan>();
  return load_bytes(*bytes, plan_id, true);
}

}  // namespace

Result<std::optional<CoordinatorPlan>> load_at(const std::filesystem::path& folder, std::string_view plan_id) {
  auto bytes = KELDANE_TRY(plan_bytes(folder, plan_id));
  if (!bytes) return std::optional<CoordinatorPlan>();
  return load_bytes(*bytes, plan_id, false);
}

Result<CoordinatorPlan> load(std::string_view plan_id) {
  auto plan = KELDANE_TRY(load_at(root(), plan_id));
  if (!plan) return fail("승인된 밤 coordinator 계획을 찾지 못했습니다.");
  return std::move(*plan);
}

namespace {

// Which plans a listing wants: at most `keep` of the most recently approved, none approved before
// `since`. A bad file is replaced by the next one, but only `bad_files` times, so a folder of
// damaged files cannot make one listing read them all.
struct Wanted {
  std::size_t keep = SIZE_MAX;
  std::optional<platform::WallTime> since;
  std::size_t bad_files = kMaxReplacedFiles;
};

Result<PlanListing> read_newest(const std::filesystem::path& folder, const Wanted& wanted) {
  PlanListing listing;
  if (wanted.keep == 0) return listing;
  const auto candidates = platform::newest_files(folder, ".json", kMaxPlanBytes);
  if (!candidates) return fail(platform::failure_text("밤 coordinator 원장 폴더를 읽지 못했습니다.", candidates.error()));

  const auto newer_approval = [](const CoordinatorPlan& a, const CoordinatorPlan& b) {
    return a.approved_at > b.approved_at;
  };
  for (const auto& candidate : *candidates) {
    if (listing.warnings.size() >= wanted.bad_files) break;
    // A plan file is first written after its approval, so a file last written before the oldest
    // approval still wanted cannot hold one, nor can any file listed after it.
    auto oldest_wanted = wanted.since;
    if (listing.plans.size() >= wanted.keep) {
      const auto held = listing.plans.back().approved_at;
      if (!oldest_wanted || *oldest_wanted < held) oldest_wanted = held;
    }
    if (oldest_wanted) {
      const auto written = written_at(candidate);
      if (!written || *written + kApprovalBeforeWrite < *oldest_wanted) break;
    }
    const auto stem = candidate.stem().string();
    if (stem.empty() || !json::is_valid_utf8(stem)) continue;
    auto plan = load_for_listing(folder, stem);
    if (!plan) {
      listing.warnings.push_back(plan.error() + " (" + candidate.filename().string() + ")");
      continue;
    }
    if (!*plan || (wanted.since && (*plan)->approved_at < *wanted.since)) continue;
    const auto at = std::upper_bound(listing.plans.begin(), listing.plans.end(), **plan, newer_approval);
    listing.plans.insert(at, std::move(**plan));
    if (listing.plans.size() > wanted.keep) listing.plans.pop_back();
  }
  return listing;
}

}  // namespace

Result<PlanListing> load_recent_at(const std::filesystem::path& folder, std::size_t count) {
  return read_newest(folder, {.keep = count, .since = std::nullopt, .bad_files = count + kMaxReplacedFiles});
}

Result<PlanListing> load_recent(std::size_t count) { return load_recent_at(root(), count); }

Result<PlanListing> load_approved_since_at(const std::filesystem::path& folder, platform::WallTime since) {
  return read_newest(folder, {.since = since});
}

Result<PlanListing> load_approved_since(platform::WallTime since) { return load_approved_since_at(root(), since); }

Result<std::optional<platform::FileLease>> acquire_lease_at(const std::filesystem::path& folder,
                                                            std::string_view plan_id) {
  if (auto made = platform::ensure_private_dir(folder.string()); !made) {
    return fail(platform::failure_text(kNoFolder, made.error()));
  }
  if (!safe_plan_id(plan_id)) return fail(kUnsafeLeaseId);
  auto lease = platform::FileLease::acquire_with_retry(lease_file(folder, plan_id), kLeaseAttempts, kLeaseInterval);
  if (lease) return std::move(*lease);
  if (lease.error().step == platform::FileStep::OpenLock) {
    return fail(platform::failure_text("밤 coordinator lease 파일을 열지 못했습니다.", lease.error()));
  }
  return fail("밤 coordinator lease를 확인하지 못했습니다.");
}

Result<platform::FileLease> acquire_lease(std::string_view plan_id) {
  auto lease = KELDANE_TRY(acquire_lease_at(root(), plan_id));
  if (!lease) return fail("이 밤 계획은 다른 coordinator가 이미 관제하고 있어 중복 실행하지 않습니다.");
  return std::move(*lease);
}

Result<bool> lease_available_at(const std::filesystem::path& folder, std::string_view plan_id) {
  if (!safe_plan_id(plan_id)) return fail(kUnsafeLeaseId);
  const auto path = lease_file(folder, plan_id);
  const auto info = platform::status_of(path);
  if (!info) {
    if (info.error().kind == platform::FileErrorKind::NotFound) return true;
    return fail(platform::failure_text("밤 coordinator lease 메타데이터를 읽지 못했습니다.", info.error()));
  }
  if (!S_ISREG(info->st_mode)) return fail("밤 coordinator lease 경로가 일반 파일이 아닙니다.");
  switch (platform::probe_lock(path)) {
    case platform::LockState::Free: return true;
    case platform::LockState::Held: return false;
    case platform::LockState::Unknown: break;
  }
  return fail("밤 coordinator lease를 확인하지 못했습니다.");
}

Result<bool> lease_available(std::string_view plan_id) { return lease_available_at(root(), plan_id); }

}  // namespace keldane::night_coordinator::ledger
