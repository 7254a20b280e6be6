// The real readers live apart from the merge, so the merge links without every reader.
#include "sources/snapshot.hpp"

namespace keldane {

SourceReaders default_readers() {
  return SourceReaders{
      .codex = connectors::codex::load,
      .grok = connectors::grok::load,
      .claude = connectors::claude::load,
      .cursor = connectors::cursor::load,
      .hermes = connectors::hermes::load,
      .openclaw = connectors::openclaw::load,
  };
}

Result<GatheredSnapshot> gather_snapshot() {
  return gather_snapshot(connectors::SourceContext::from_process(), default_readers());
}

Result<model::Snapshot> build_snapshot() {
  return build_snapshot(connectors::SourceContext::from_process(), default_readers());
}

}  // namespace keldane
