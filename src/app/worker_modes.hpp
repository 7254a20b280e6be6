#pragma once

namespace keldane::app {

enum class Mode { Desktop, CodexNightWorker, ClaudeNightWorker, NightCoordinatorWorker };

// The mode argument 1 names, compared byte for byte: no case folding, no "=value", no trimming.
Mode choose_mode(int argc, char** argv);

// Runs one headless worker on the calling thread; its outcome travels only in its reply line.
void run_worker(Mode mode);

}  // namespace keldane::app
