#include "night_coordinator/workspace_evidence/evidence.hpp"

#include "model/json/utf8.hpp"
#include "route_facts/boxed_git.hpp"

namespace keldane::night_coordinator::workspace_evidence {

GitRunner& git_runner() { return Replaceable<GitRunner>::current(); }

Result<std::string> git_bytes(const std::filesystem::path& dir, std::initializer_list<std::string_view> args) {
  return git_runner().run(dir, std::span<const std::string_view>(args.begin(), args.size()));
}

Result<std::string> GitRunner::run(const std::filesystem::path& dir, std::span<const std::string_view> args) {
  // Each run finds its folders afresh: a run sees only what Git over this working tree reads.
  const auto reads = route_facts::git_reads(dir);
  return route_facts::boxed_git(reads, dir, args);
}

Result<std::string> git_text(const std::filesystem::path& dir, std::initializer_list<std::string_view> args) {
  auto bytes = KELDANE_TRY(git_bytes(dir, args));
  if (!json::is_valid_utf8(bytes)) return fail("Git 관측 결과를 읽지 못했습니다.");
  return bytes;
}

}  // namespace keldane::night_coordinator::workspace_evidence
