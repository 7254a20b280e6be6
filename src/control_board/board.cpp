// Joining project and task items into one board in lane order.
#include <algorithm>

#include "control_board/items.hpp"

namespace keldane::control_board {

namespace {

constexpr std::string_view kMethodology =
    "최근 24시간의 세션을 프로젝트별로 묶고, 명시적인 Hermes Kanban 작업은 별도 작업으로 유지했습니다. 사람 판단과 "
    "외부 부작용 가능성은 실행 가능 상태보다 먼저 표시합니다.";

// How an update time ranks: a readable instant above a text that is no time, both above none.
struct UpdateRank {
  enum Tier { none, unreadable, instant } tier = none;
  platform::WallTime at{};
  std::string_view text;

  static UpdateRank of(const model::WorkItem& item) {
    if (!item.updated_at) return {};
    if (auto at = platform::parse_rfc3339_instant(*item.updated_at)) return {instant, *at, {}};
    return {unreadable, {}, *item.updated_at};
  }

  std::strong_ordering operator<=>(const UpdateRank& other) const {
    if (tier != other.tier) return tier <=> other.tier;
    if (tier == instant) return at <=> other.at;
    return text <=> other.text;
  }
};

// Lane order, then newest first, then title and id.
bool board_order(const model::WorkItem& a, const model::WorkItem& b) {
  if (a.state != b.state) return a.state < b.state;
  const auto updated = UpdateRank::of(a) <=> UpdateRank::of(b);
  if (updated != 0) return updated > 0;
  if (a.title != b.title) return a.title < b.title;
  return a.id < b.id;
}

}  // namespace

model::ControlBoard build_control_board(const model::Snapshot& snapshot, std::vector<HermesTaskEvidence> tasks,
                                        platform::WallTime now, const std::vector<NightWork>& night) {
  const platform::WallTime cutoff = platform::add_seconds(now, -86'400).value_or(platform::WallTime::min());
  model::ControlBoard board;
  board.generated_at = platform::format_rfc3339(now);
  board.items = project_items(snapshot.sessions, cutoff);
  add_night_items(board.items, night);
  for (HermesTaskEvidence& task : tasks) board.items.push_back(task_item(std::move(task)));
  std::ranges::stable_sort(board.items, board_order);
  board.read_only = true;
  board.methodology = kMethodology;
  return board;
}

}  // namespace keldane::control_board
