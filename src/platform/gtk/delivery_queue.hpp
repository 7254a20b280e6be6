#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace keldane::platform::gtk {

enum class DeliveryKind { Resolve, Reject, ChannelMessage };

// One thing for the page: a call's answer or a stream channel's message.
struct Delivery {
  std::string page;  // the page instance that made the call or opened the channel
  DeliveryKind kind = DeliveryKind::Resolve;
  std::uint64_t id = 0;  // call id, or channel number for channel messages
  std::string text;      // JSON text, or the error string of a rejection
};

// The one ordered path from any thread back to the GTK thread. Everything pushed reaches
// the sink in push order, so a channel message sent before a call's reply reaches the
// page before the call resolves.
class DeliveryQueue : public std::enable_shared_from_this<DeliveryQueue> {
 public:
  using Sink = std::function<void(std::vector<Delivery>)>;  // runs on the GTK thread

  static std::shared_ptr<DeliveryQueue> create(Sink sink);

  // Callable from any thread.
  void push(Delivery delivery);

  // Drops everything pushed from now on. REQUIRES: called on the GTK thread.
  void close();

 private:
  explicit DeliveryQueue(Sink sink) : sink_(std::move(sink)) {}
  void drain();

  std::mutex mutex_;
  std::vector<Delivery> pending_;  // guarded by mutex_
  bool scheduled_ = false;         // guarded by mutex_
  bool closed_ = false;            // guarded by mutex_
  Sink sink_;
};

}  // namespace keldane::platform::gtk
