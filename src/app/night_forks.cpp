#include "app/night_forks.hpp"

#include "claude_dispatch/ledger/receipt.hpp"

namespace keldane::app {

std::map<std::string, std::string, std::less<>> night_forks_at(const std::filesystem::path& receipts) {
  std::map<std::string, std::string, std::less<>> forks;
  const auto listing = claude_dispatch::ledger::load_receipts_at(receipts);
  if (!listing) return forks;
  for (const auto& receipt : listing->receipts) {
    if (receipt.fork_session_id) forks.emplace("claude:" + *receipt.fork_session_id, receipt.source_session_id);
  }
  return forks;
}

std::map<std::string, std::string, std::less<>> night_forks() {
  return night_forks_at(claude_dispatch::ledger::receipt_root());
}

}  // namespace keldane::app
