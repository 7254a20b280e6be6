#pragma once

// The Codex night worker mode: one request on standard input, one reply line on standard output,
// then the turn is guarded in silence until it ends, its budget is spent or the server goes.

namespace keldane::codex_dispatch::worker {

// Returns when the worker is done; the process then exits with status 0.
void run_night_worker_from_stdin();

}  // namespace keldane::codex_dispatch::worker
