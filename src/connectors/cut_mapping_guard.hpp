#pragma once

// Keeps a mapping of another program's file from ending this process when that program cuts the
// file short: touching a mapped page past a file's end raises SIGBUS, and a tool (or anything the
// user runs) may truncate its -shm while a read has it mapped. On such a fault in a guarded
// mapping, the mapping is replaced by zeroed memory of its own and marked cut; the read goes on
// over nonsense, and whoever owns the mapping asks `cut` before trusting anything read through it.

#include <atomic>
#include <cstddef>

namespace keldane::connectors {

// Guards [start, start + size) until unguard_mapping(start); `cut` is set on a fault in it and must
// outlive the guard. False when no more mappings can be guarded.
bool guard_mapping(void* start, std::size_t size, std::atomic<bool>* cut);
void unguard_mapping(void* start);

}  // namespace keldane::connectors
