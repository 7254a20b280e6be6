#include "snapshot_json.hpp"

#include <algorithm>
#include <string_view>
#include <vector>

#include "base/parallel.hpp"
#include "model/json/json.hpp"

namespace keldane {

namespace {

// Below this, one thread writes the whole snapshot sooner than several can start.
constexpr std::size_t kSessionsPerThread = 512;

}  // namespace

std::string snapshot_to_compact(const model::Snapshot& snapshot) {
  const std::size_t count = snapshot.sessions.size();
  const std::size_t threads = std::min(reader_thread_count(), count / kSessionsPerThread);
  if (threads < 2) return json::to_compact(snapshot);

  std::vector<std::string> parts(threads);
  for_each_index(threads, threads, [&](std::size_t part) {
    const std::size_t begin = count * part / threads;
    const std::size_t end = count * (part + 1) / threads;
    for (std::size_t i = begin; i < end; ++i) {
      if (i > begin) parts[part].push_back(',');
      parts[part] += json::to_compact(snapshot.sessions[i]);
    }
  });

  // The rest of the record is written as usual around an empty session list, which is then filled.
  // Inside a JSON string a quote is escaped, so this text can only be the member itself.
  model::Snapshot shell{.generated_at = snapshot.generated_at,
                        .sessions = {},
                        .providers = snapshot.providers,
                        .warnings = snapshot.warnings,
                        .privacy_note = snapshot.privacy_note};
  const std::string around = json::to_compact(shell);
  constexpr std::string_view kEmptySessions = "\"sessions\":[]";
  const std::size_t list = around.find(kEmptySessions) + kEmptySessions.size() - 1;
  std::size_t size = around.size() + threads - 1;
  for (const auto& part : parts) size += part.size();
  std::string text;
  text.reserve(size);
  text.append(around, 0, list);
  for (std::size_t part = 0; part < threads; ++part) {
    if (part > 0) text.push_back(',');
    text += parts[part];
  }
  text.append(around, list);
  return text;
}

}  // namespace keldane
