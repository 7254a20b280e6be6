#pragma once

#include <atomic>

namespace keldane {

// The one instance of `Seam` (a default-constructed real one) that the process uses, unless a test
// has put another in its place: how tests count or refuse what the file system or Git is asked.
template <class Seam>
class Replaceable {
 public:
  static Seam& current() { return *slot().load(); }

  // Puts `replacement` in place while it lives. For tests: not to be swapped while other threads
  // use the seam.
  class Scoped {
   public:
    explicit Scoped(Seam& replacement) : previous_(slot().exchange(&replacement)) {}
    ~Scoped() { slot().store(previous_); }
    Scoped(const Scoped&) = delete;
    Scoped& operator=(const Scoped&) = delete;

   private:
    Seam* previous_;
  };

 private:
  static std::atomic<Seam*>& slot() {
    static Seam real;
    static std::atomic<Seam*> in_use{&real};
    return in_use;
  }
};

}  // namespace keldane
