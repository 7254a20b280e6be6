#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <system_error>
#include <type_traits>
#include <utility>

#include "base/owned_threads.hpp"

namespace keldane {

// How many threads a reader may spread its files over: the machine's cores, at most eight.
std::size_t reader_thread_count();

// Calls `work(i)` once for every i in [0, count), spread over up to `threads` threads, the calling
// thread among them; returns when every call has returned. Indexes are handed out in order, so
// results written to slot i keep the caller's order. When a thread cannot be started, the threads
// already running do its share. The first exception a call throws is thrown again here, after
// every thread has stopped.
void for_each_index(std::size_t count, std::size_t threads, const std::function<void(std::size_t)>& work);

// Destroys `value` on a thread of its own, so an answer need not wait while thousands of records are
// freed; destroys it here when no thread can be started.
template <class T>
void dispose_in_background(T&& value) {
  auto doomed = std::make_unique<std::decay_t<T>>(std::forward<T>(value));
  try {
    background_threads().start([owned = std::move(doomed)]() mutable { owned.reset(); });
  } catch (const std::system_error&) {
    // The value was freed here, as the failed start unwound.
  }
}

}  // namespace keldane
