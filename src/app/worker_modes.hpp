#pragma once

namespace keldane::app {

enum class Mode { Desktop, CodexNightWorker, ClaudeNightWorker, NightCoordinatorWorker, WorkspaceCaptureWorker };

// The mode argument 1 names, compared byte for byte: no case folding, no "=value", no trimming.
Mode choose_mode(int argc, char** argv);

// Runs one headless worker on the calling thread; its outcome travels only in its reply line.
void run_worker(Mode mode);

// Said once at the start of a program that answers every mode above: the night's workspace captures
// then run in bounded children of its own executable.
void host_workspace_captures();

}  // namespace keldane::app
