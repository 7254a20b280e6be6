#pragma once

#include <cstdlib>

#include "platform/process.hpp"

namespace keldane::testing {

// One of our own binaries started in an environment the test makes from nothing still takes the
// run's sanitizer settings (the asan preset's suppressions and halting), so what the sanitizers
// find in it fails the test as it would in the test's own process.
inline void keep_sanitizer_settings(platform::ProcessSpec& spec) {
  for (const char* name : {"ASAN_OPTIONS", "LSAN_OPTIONS", "UBSAN_OPTIONS"}) {
    if (const char* value = std::getenv(name)) spec.env_set.emplace_back(name, value);
  }
}

}  // namespace keldane::testing
