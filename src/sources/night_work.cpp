#include "sources/night_work.hpp"

#include <algorithm>
#include <optional>
#include <set>
#include <string>

namespace keldane {

namespace {

// The session the item's run is at work in, as the snapshot names it.
std::optional<std::string> busy_session(const model::MorningBriefItem& item, const ContinuedSessions& continued) {
  switch (item.surface) {
    case model::Provider::codex:
      if (item.thread_id && !item.thread_id->empty()) return "codex:" + *item.thread_id;
      return std::nullopt;
    case model::Provider::claude:
      if (!item.task_id) return std::nullopt;
      if (const auto found = continued.find(*item.task_id); found != continued.end()) return found->second;
      return std::nullopt;
    default:
      return std::nullopt;
  }
}

}  // namespace

void mark_night_work(std::vector<model::Session>& sessions, const std::vector<control_board::NightWork>& night,
                     const ContinuedSessions& continued) {
  std::set<std::string, std::less<>> busy;
  for (const auto& work : night) {
    if (work.item.verdict != model::MorningBriefVerdict::in_progress) continue;
    if (auto session = busy_session(work.item, continued)) busy.insert(std::move(*session));
  }
  if (busy.empty()) return;
  for (auto& session : sessions) {
    if (!busy.contains(session.id)) continue;
    session.status = model::SessionStatus::running;
    session.status_confidence = model::StatusConfidence::reported;
    // First, so the row names the night's work among the few signals it shows.
    std::erase(session.signals, model::SessionSignal::night_work);
    session.signals.insert(session.signals.begin(), model::SessionSignal::night_work);
  }
}

}  // namespace keldane
