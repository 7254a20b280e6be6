#pragma once

namespace keldane::app {

enum class Mode { Desktop, CodexNightWorker, ClaudeNightWorker, NightCoordinatorWorker };

// Runs one headless worker on the calling thread; its outcome travels only in its reply line.
void run_worker(Mode mode);

}  // namespace keldane::app
