#pragma once

#include <expected>
#include <string>
#include <utility>

namespace keldane {

// An operation's outcome: its value, or the one text the user sees.
template <class T>
using Result = std::expected<T, std::string>;

using Status = std::expected<void, std::string>;

inline std::unexpected<std::string> fail(std::string text) {
  return std::unexpected<std::string>(std::move(text));
}

}  // namespace keldane

// Returns early with the error of an expression that yields a Result; evaluates to its value.
#define KELDANE_TRY(expr)                                         \
  __extension__({                                                              \
    auto&& keldane_try_result_ = (expr);                          \
    if (!keldane_try_result_) {                                   \
      return ::keldane::fail(std::move(keldane_try_result_).error()); \
    }                                                             \
    std::move(keldane_try_result_).value();                       \
  })

#define KELDANE_TRY_STATUS(expr)                                  \
  do {                                                            \
    auto&& keldane_try_result_ = (expr);                          \
    if (!keldane_try_result_) {                                   \
      return ::keldane::fail(std::move(keldane_try_result_).error()); \
    }                                                             \
  } while (0)
