#pragma once

#include <string>

#include "model/usage.hpp"
#include "platform/clock.hpp"

namespace keldane::usage {

// The record of a missing reading: state unavailable, no plan, windows or credits, observed now,
// with the reader's source label and the reason.
model::ResourceBudget unavailable(model::Provider provider, std::string source_label, std::string message,
                                  const platform::Clock& clock = platform::system_clock());

}  // namespace keldane::usage
