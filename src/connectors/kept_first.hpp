#pragma once

// A bounded selection for stores read piece by piece (session folders, Kanban boards): the first
// items of an order among everything offered, holding no more than the bound at any time, so a
// store of millions of items costs the bound and not its size.

#include <algorithm>
#include <cstddef>
#include <utility>
#include <vector>

namespace keldane::connectors {

// `Before(a, b)` is a strict total order: true when `a` comes first.
template <class T, class Before>
class KeptFirst {
 public:
  explicit KeptFirst(std::size_t bound, Before before = {}) : bound_(bound), before_(std::move(before)) {}

  // The last item kept once the bound is reached: an item must come before it to be kept.
  // Null while there is room.
  const T* last_kept() const { return bound_ != 0 && items_.size() == bound_ ? &items_.front() : nullptr; }

  // Keeps `item` when there is room or it comes before the last kept one, which then goes.
  void offer(T item) {
    if (items_.size() < bound_) {
      items_.push_back(std::move(item));
      std::ranges::push_heap(items_, before_);
      return;
    }
    ++left_out_;
    if (bound_ == 0 || !before_(item, items_.front())) return;
    std::ranges::pop_heap(items_, before_);
    items_.back() = std::move(item);
    std::ranges::push_heap(items_, before_);
  }

  // How many offered items were not kept.
  std::size_t left_out() const { return left_out_; }
  std::size_t size() const { return items_.size(); }

  // The kept items, in the order.
  std::vector<T> take() && {
    std::ranges::sort_heap(items_, before_);
    return std::move(items_);
  }

 private:
  std::size_t bound_;
  Before before_;
  // A heap whose front is the last kept item in the order.
  std::vector<T> items_;
  std::size_t left_out_ = 0;
};

}  // namespace keldane::connectors
