// Runs one command through the same table the window uses, for tests and benchmarks.
// Stream messages are printed one per line before the result; errors go to stderr.
#include "invoke_main.hpp"

int main(int argc, char** argv) { return keldane::tools::run_invoke(argc, argv, {}); }
