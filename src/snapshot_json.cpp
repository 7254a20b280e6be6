#include "snapshot_json.hpp"

#include <algorithm>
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

// Each thread writes its share of the sessions as one array into a buffer of its own; the answer is
// then sized exactly and the shares copied in side by side, so no large text is written twice by
// one thread or grown by copying.
std::string write_compact(const model::Snapshot& rest, std::span<const model::Session* const> sessions) {
  const std::size_t count = sessions.size();
  const std::size_t threads = std::max<std::size_t>(1, std::min(reader_thread_count(), count / kSessionsPerThread));

  std::vector<json::Writer> shares;
  shares.reserve(threads);
  for (std::size_t share = 0; share < threads; ++share) shares.emplace_back(json::Layout::compact);
  for_each_index(threads, threads, [&](std::size_t share) {
    json::Writer& writer = shares[share];
    writer.begin_array();
    for (std::size_t i = count * share / threads; i < count * (share + 1) / threads; ++i) {
      json::Codec<model::Session>::write(writer, *sessions[i]);
    }
    writer.end_array();
  });
  // Each share without its brackets; empty shares add nothing.
  std::vector<std::string_view> parts;
  for (const auto& writer : shares) {
    const std::string_view part = writer.view();
    if (part.size() > 2) parts.push_back(part.substr(1, part.size() - 2));
  }

  // The rest of the record is written as usual around an empty session list, which is then filled.
  // Inside a JSON string a quote is escaped, so this text can only be the member itself.
  const std::string around = json::to_compact(rest);
  constexpr std::string_view kEmptySessions = "\"sessions\":[]";
  const std::size_t list = around.find(kEmptySessions) + kEmptySessions.size() - 1;
  std::vector<std::size_t> offsets;
  std::size_t size = list;
  for (std::size_t p = 0; p < parts.size(); ++p) {
    if (p > 0) ++size;
    offsets.push_back(size);
    size += parts[p].size();
  }
  const std::size_t tail = size;
  size += around.size() - list;

  std::string text;
  text.resize_and_overwrite(size, [&](char* out, std::size_t) {
    std::memcpy(out, around.data(), list);
    for (std::size_t p = 1; p < parts.size(); ++p) out[offsets[p] - 1] = ',';
    for_each_index(parts.size(), threads, [&](std::size_t p) {
      std::memcpy(out + offsets[p], parts[p].data(), parts[p].size());
    });
    std::memcpy(out + tail, around.data() + list, around.size() - list);
    return size;
  });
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
