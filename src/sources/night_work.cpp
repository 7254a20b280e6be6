#include "sources/night_work.hpp"

#include <algorithm>
#include <set>
#include <string>

namespace keldane {

void mark_night_work(std::vector<model::Session>& sessions, const std::vector<control_board::NightWork>& night) {
  std::set<std::string, std::less<>> busy;
  for (const auto& work : night) {
    const auto& item = work.item;
    if (item.surface != model::Provider::codex || item.verdict != model::MorningBriefVerdict::in_progress) continue;
    if (item.thread_id && !item.thread_id->empty()) busy.insert("codex:" + *item.thread_id);
  }
  if (busy.empty()) return;
  for (auto& session : sessions) {
    if (session.provider != model::Provider::codex || !busy.contains(session.id)) continue;
    session.status = model::SessionStatus::running;
    session.status_confidence = model::StatusConfidence::reported;
    // First, so the row names the night's work among the few signals it shows.
    std::erase(session.signals, model::SessionSignal::night_work);
    session.signals.insert(session.signals.begin(), model::SessionSignal::night_work);
  }
}

}  // namespace keldane
