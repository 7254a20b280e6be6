#include "snapshot_json.hpp"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <span>
#include <string_view>
#include <vector>

#include "base/parallel.hpp"
#include "model/json/json.hpp"

namespace keldane {

namespace {

// Below this, one thread writes the whole snapshot sooner than several can start.
constexpr std::size_t kSessionsPerThread = 512;

// Each session's text is written twice on several threads: once to learn its length, then into its
// place in the answer. Writing is cheap next to first touches of fresh memory, so the answer's
// memory is the only large memory written, and it is written once.
std::string write_compact(const model::Snapshot& rest, std::span<const model::Session* const> sessions) {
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

  // The rest of the record is written as usual around an empty session list, which is then filled.
  // Inside a JSON string a quote is escaped, so this text can only be the member itself.
  const std::string around = json::to_compact(rest);
  constexpr std::string_view kEmptySessions = "\"sessions\":[]";
  const std::size_t list = around.find(kEmptySessions) + kEmptySessions.size() - 1;
  std::vector<std::size_t> offsets(count);
  std::size_t size = list;
  for (std::size_t i = 0; i < count; ++i) {
    if (i > 0) ++size;
    offsets[i] = size;
    size += lengths[i];
  }
  const std::size_t tail = size;
  size += around.size() - list;

  std::atomic<bool> changed = false;
  std::string text;
  text.resize_and_overwrite(size, [&](char* out, std::size_t) {
    std::memcpy(out, around.data(), list);
    each_session([&](std::size_t i, std::string_view session) {
      if (session.size() != lengths[i]) {
        changed = true;
        return;
      }
      if (i > 0) out[offsets[i] - 1] = ',';
      std::memcpy(out + offsets[i], session.data(), session.size());
    });
    std::memcpy(out + tail, around.data() + list, around.size() - list);
    return size;
  });
  // The same session writes the same text twice; should that ever fail, the plain writer answers.
  if (changed) {
    model::Snapshot whole = rest;
    whole.sessions.reserve(count);
    for (const model::Session* session : sessions) whole.sessions.push_back(*session);
    return json::to_compact(whole);
  }
  return text;
}

}  // namespace

std::string snapshot_to_compact(const GatheredSnapshot& snapshot) {
  return write_compact(snapshot.rest, snapshot.merged);
}

std::string snapshot_to_compact(const model::Snapshot& snapshot) {
  std::vector<const model::Session*> sessions;
  sessions.reserve(snapshot.sessions.size());
  for (const auto& session : snapshot.sessions) sessions.push_back(&session);
  model::Snapshot rest{.generated_at = snapshot.generated_at,
                       .sessions = {},
                       .providers = snapshot.providers,
                       .warnings = snapshot.warnings,
                       .privacy_note = snapshot.privacy_note};
  return write_compact(rest, sessions);
}

}  // namespace keldane
