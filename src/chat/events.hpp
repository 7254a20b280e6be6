#pragma once

#include <functional>

#include "model/chat_events.hpp"

namespace keldane::chat {

// Takes each event of a turn, in order, on the turn's thread.
using EventSink = std::function<void(const model::ChatEvent&)>;

// A sink that cannot deliver (a closed window) changes nothing: the turn goes on.
inline void emit(const EventSink& sink, const model::ChatEvent& event) {
  if (!sink) return;
  try {
    sink(event);
  } catch (...) {
  }
}

}  // namespace keldane::chat
