#pragma once

// The frames of tools' logs that earlier reads of this process read (log_frames.hpp), by the store
// they belong to: a tool that never checkpoints keeps a log of gigabytes, and each read then reads
// only the frames written since the last, once the kept ones are proven still there
// (frames_still_hold). Bounded in all: about 12 bytes a frame, the least recently used store's
// frames let go first; of a log too large to keep, its first commits that fit are kept, and each
// read goes on from them.

#include <cstddef>
#include <memory>
#include <string>

#include "connectors/log_frames.hpp"

namespace keldane::connectors {

// The frames kept for the store at `store`; none when nothing is.
std::shared_ptr<const LogFrames> kept_log_frames(const std::string& store);

// Keeps `frames` for the store at `store`, in place of what was kept; nothing when they are more
// than kept_frames_limit allows.
void keep_log_frames(const std::string& store, std::shared_ptr<const LogFrames> frames);

// Lets go of what is kept for the store at `store`: something it held no longer reads as it was.
void forget_log_frames(const std::string& store);

// How many frames may be kept in all, for every store together.
std::size_t kept_frames_limit();

// Sets kept_frames_limit (2M frames unless a test sets another); zero restores it.
void set_kept_frames_limit_for_testing(std::size_t frames);

}  // namespace keldane::connectors
