#pragma once

#include <cstddef>

namespace keldane::platform {

// Asks that a large buffer not yet written be backed by huge pages where the system offers them, so
// that one fault fills two megabytes rather than four kilobytes: answers of many megabytes are
// written into fresh memory, and on virtual machines each fault is costly. Only the whole huge
// pages inside the buffer can be backed so. A hint: nothing else changes, and where it is not taken
// the buffer behaves as before.
void prefer_huge_pages(void* data, std::size_t size);

}  // namespace keldane::platform
