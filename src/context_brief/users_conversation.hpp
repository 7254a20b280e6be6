#pragma once

// Which turns of one transcript are the user's conversation. The application's own texts (the
// night prompt, its marker, the chat's turns) are not, nor are the answers to them up to the next
// turn the user wrote. A night marker also disowns every turn before it: only a night run's Claude
// fork receives one, and what stands before it there is the parent's conversation, copied.

#include <filesystem>
#include <functional>

#include "base/result.hpp"
#include "context_brief/context_brief.hpp"
#include "context_brief/transcript_lines.hpp"
#include "context_brief/turn_readers.hpp"

namespace keldane::context_brief {

// The session's turns (as visit_session_turns reads them) that are the user's conversation, in
// transcript order. At a night marker, `on_drop_all_before` runs: the caller forgets every turn
// it was handed so far.
Status visit_users_turns(const model::Session& session, platform::WallTime cutoff,
                         const std::filesystem::path& hermes_database, const TranscriptIndexes& indexes,
                         LineReader& lines, const TurnSink& sink, const std::function<void()>& on_drop_all_before);

}  // namespace keldane::context_brief
