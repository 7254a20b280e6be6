#include "app/night_forks.hpp"

#include "claude_dispatch/ledger/receipt.hpp"
#include "claude_dispatch/ledger/transcript_evidence.hpp"
#include "codex_dispatch/ledger/worker_record.hpp"

namespace keldane::app {

namespace {

bool started_since(const claude_dispatch::ledger::ClaudeRunReceipt& receipt, platform::WallTime since) {
  const auto started = receipt.started_at ? platform::parse_rfc3339_instant(*receipt.started_at) : std::nullopt;
  return started && *started >= since;
}

}  // namespace

std::map<std::string, std::string, std::less<>> night_forks_at(const std::filesystem::path& receipts,
                                                               const std::filesystem::path& projects,
                                                               platform::WallTime now) {
  namespace ledger = claude_dispatch::ledger;
  std::map<std::string, std::string, std::less<>> forks;
  const auto listing = ledger::load_receipts_at(receipts);
  if (!listing) return forks;
  for (const auto& receipt : listing->receipts) {
    if (receipt.fork_session_id) {
      forks.emplace("claude:" + *receipt.fork_session_id, receipt.source_session_id);
    } else if (started_since(receipt, now - kUnnamedForkDays)) {
      if (const auto transcript = ledger::unnamed_fork_transcript(receipt, projects)) {
        forks.emplace("claude:" + transcript->stem().string(), receipt.source_session_id);
      }
    }
  }
  return forks;
}

std::map<std::string, std::string, std::less<>> night_forks() {
  return night_forks_at(claude_dispatch::ledger::receipt_root(), claude_dispatch::ledger::projects_dir(),
                        std::chrono::system_clock::now());
}

connectors::CodexNightTurns codex_night_turns() {
  return codex_dispatch::ledger::night_turns_at(codex_dispatch::ledger::worker_record_root(),
                                                std::chrono::system_clock::now());
}

}  // namespace keldane::app
