#pragma once

#include <cstddef>
#include <functional>

namespace keldane {

// How many threads a reader may spread its files over: the machine's cores, at most eight.
std::size_t reader_thread_count();

// Calls `work(i)` once for every i in [0, count), spread over up to `threads` threads, the calling
// thread among them; returns when every call has returned. Indexes are handed out in order, so
// results written to slot i keep the caller's order. When a thread cannot be started, the threads
// already running do its share. The first exception a call throws is thrown again here, after
// every thread has stopped.
void for_each_index(std::size_t count, std::size_t threads, const std::function<void(std::size_t)>& work);

}  // namespace keldane
