#include "platform/gtk/delivery_queue.hpp"

#include <glib.h>

namespace keldane::platform::gtk {

namespace {

using QueueRef = std::shared_ptr<DeliveryQueue>;

}  // namespace

std::shared_ptr<DeliveryQueue> DeliveryQueue::create(Sink sink) {
  return std::shared_ptr<DeliveryQueue>(new DeliveryQueue(std::move(sink)));
}

void DeliveryQueue::push(Delivery delivery) {
  std::lock_guard lock(mutex_);
  if (closed_) return;
  pending_.push_back(std::move(delivery));
  if (scheduled_) return;
  scheduled_ = true;
  // Default priority, not idle: answers must not wait behind redraws. The source holds a
  // reference, so late replies from worker threads never touch a freed queue.
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<QueueRef*>(data))->drain();
        return G_SOURCE_REMOVE;
      },
      new QueueRef(shared_from_this()), [](gpointer data) { delete static_cast<QueueRef*>(data); });
}

void DeliveryQueue::close() {
  std::lock_guard lock(mutex_);
  closed_ = true;
  pending_.clear();
}

void DeliveryQueue::drain() {
  std::vector<Delivery> batch;
  {
    std::lock_guard lock(mutex_);
    batch.swap(pending_);
    scheduled_ = false;
    if (closed_) return;
  }
  if (!batch.empty()) sink_(std::move(batch));
}

}  // namespace keldane::platform::gtk
