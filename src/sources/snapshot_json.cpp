#include "sources/snapshot_json.hpp"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <span>
#include <string_view>
#include <vector>

#include "base/parallel.hpp"
#include "model/json/json.hpp"
#include "platform/memory.hpp"

namespace keldane {

namespace {

// Below this, one thread writes the whole snapshot sooner than several can start.
constexpr std::size_t kSessionsPerThread = 512;

// Each session's text is written twice on several threads: once to learn its length, then into its
// place in the answer. Writing is cheap next to first touches of fresh memory, so the answer's
// memory is the only large memory written, and it is written once.
std::string fill_session_list(std::string_view shell, std::span<const model::Session* const> sessions) {
  const std::size_t count = sessions.size();
  const std::size_t threads = std::max<std::size_t>(1, std::min(reader_thread_count(), count / kSessionsPerThread));
  auto each_session = [&](auto&& visit) {
    for_each_index(threads, threads, [&](std::size_t share) {
      json::Writer writer(json::Layout::compact);
      for (std::size_t i = count * share / threads; i < count * (share + 1) / threads; ++i) {
        writer.clear();
        json::Codec<model::Session>::write(writer, *sessions[i]);
        visit(i, writer.view());
      }
    });
  };

  std::vector<std::size_t> lengths(count);
  each_session([&](std::size_t i, std::string_view text) { lengths[i] = text.size(); });

  // Inside a JSON string a quote is escaped, so this text can only be the member itself.
  constexpr std::string_view kEmptySessions = "\"sessions\":[]";
  const std::size_t list = shell.find(kEmptySessions) + kEmptySessions.size() - 1;
  std::vector<std::size_t> offsets(count);
  std::size_t size = list;
  for (std::size_t i = 0; i < count; ++i) {
    if (i > 0) ++size;
    offsets[i] = size;
    size += lengths[i];
  }
  const std::size_t tail = size;
  size += shell.size() - list;

  std::atomic<bool> changed = false;
  std::string text;
  text.resize_and_overwrite(size, [&](char* out, std::size_t) {
    platform::prefer_huge_pages(out, size);
    std::memcpy(out, shell.data(), list);
    each_session([&](std::size_t i, std::string_view session) {
      if (session.size() != lengths[i]) {
        changed = true;
        return;
      }
      if (i > 0) out[offsets[i] - 1] = ',';
      std::memcpy(out + offsets[i], session.data(), session.size());
    });
    std::memcpy(out + tail, shell.data() + list, shell.size() - list);
    return size;
  });
  // The same session writes the same text twice; should that ever fail, one writer answers alone.
  if (changed) {
    json::Writer writer(json::Layout::compact);
    writer.begin_array();
    for (const model::Session* session : sessions) json::Codec<model::Session>::write(writer, *session);
    writer.end_array();
    std::string whole(shell.substr(0, list - 1));
    whole += writer.view();
    whole += shell.substr(list + 1);
    return whole;
  }
  return text;
}

model::Snapshot without_sessions(const model::Snapshot& snapshot) {
  return model::Snapshot{.generated_at = snapshot.generated_at,
                         .sessions = {},
                         .providers = snapshot.providers,
                         .warnings = snapshot.warnings,
                         .privacy_note = snapshot.privacy_note};
}

std::vector<const model::Session*> pointers_to(const std::vector<model::Session>& sessions) {
  std::vector<const model::Session*> pointers;
  pointers.reserve(sessions.size());
  for (const auto& session : sessions) pointers.push_back(&session);
  return pointers;
}

}  // namespace

std::string snapshot_to_compact(const GatheredSnapshot& snapshot) {
  return fill_session_list(json::to_compact(snapshot.rest), snapshot.merged);
}

std::string snapshot_to_compact(const model::Snapshot& snapshot) {
  return fill_session_list(json::to_compact(without_sessions(snapshot)), pointers_to(snapshot.sessions));
}

std::string overview_to_compact(const model::WorkspaceOverview& overview) {
  // The snapshot is the overview's first member, so its session list is the first in the text.
  const model::WorkspaceOverview shell{.snapshot = without_sessions(overview.snapshot),
                                       .control_board = overview.control_board,
                                       .context_index = overview.context_index,
                                       .tamsel_watch = overview.tamsel_watch};
  return fill_session_list(json::to_compact(shell), pointers_to(overview.snapshot.sessions));
}

}  // namespace keldane
