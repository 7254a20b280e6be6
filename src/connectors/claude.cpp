#include "connectors/claude.hpp"

#include <chrono>
#include <map>
#include <set>
#include <system_error>
#include <utility>

#include "base/parallel.hpp"
#include "platform/process.hpp"
#include "platform/unicode.hpp"

namespace keldane::connectors::claude {

namespace {

constexpr std::string_view kLabel = "project-jsonl-v1";
// The tool sets no limit on its agent list; a hung one must not hold the snapshot.
constexpr auto kAgentListLimit = std::chrono::seconds(6);

using AgentMap = std::map<std::string, ClaudeAgent, std::less<>>;

std::vector<model::Capability> session_capabilities() {
  auto capabilities = metadata_capabilities(true, true);
  capabilities.push_back(model::Capability::observe_live);
  return capabilities;
}

std::optional<std::string> non_empty(const std::optional<std::string>& text) {
  if (text && !text->empty()) return text;
  return std::nullopt;
}

struct ReadAgents {
  AgentMap by_id;
  std::size_t left_out = 0;
};

// The agent list by session id, a later agent replacing an earlier one; absent when it failed.
std::optional<ReadAgents> read_agents(const SourceContext& context) {
  auto program = claude_binary(context);
  if (!program) return std::nullopt;
  platform::ProcessSpec spec;
  spec.program = program->string();
  spec.args = {"agents", "--json", "--all"};
  spec.stdout_mode = platform::OutputMode::Capture;
  spec.stderr_mode = platform::OutputMode::Capture;
  auto ran = platform::run(spec, kAgentListLimit);
  if (!ran || !ran->success() || ran->out_truncated) return std::nullopt;
  auto list = parse_agent_list(ran->out);
  if (!list) return std::nullopt;
  ReadAgents read{.by_id = {}, .left_out = list->left_out};
  for (auto& agent : list->agents) {
    std::string id = agent.session_id;
    read.by_id.insert_or_assign(std::move(id), std::move(agent));
  }
  return read;
}

model::Session transcript_session(std::string session_id, TranscriptMetadata metadata,
                                  const std::filesystem::path& path, const ClaudeAgent* agent) {
  model::Session session;
  session.id = "claude:" + session_id;
  session.provider = model::Provider::claude;
  session.native_id = std::move(session_id);
  session.native_kind = agent ? agent_kind(*agent) : model::NativeKind::interactive;
  if (metadata.ai_title) {
    session.title = safe_title(metadata.ai_title);
  } else if (agent) {
    session.title = safe_title(agent->name);
  }
  // A transcript's own folder wins, even an empty one; the agent's is used only when none was written.
  session.cwd = metadata.cwd ? non_empty(metadata.cwd) : (agent ? non_empty(agent->cwd) : std::nullopt);
  session.repository = repository_name(session.cwd);
  session.branch = std::move(metadata.git_branch);
  session.created_at = std::move(metadata.earliest);
  session.updated_at = metadata.latest ? std::move(metadata.latest) : file_modified_rfc3339(path);
  session.status = agent ? agent_status(*agent) : model::SessionStatus::idle;
  session.status_confidence = agent ? model::StatusConfidence::reported : model::StatusConfidence::inferred;
  session.capabilities = session_capabilities();
  session.source_version = std::string(kLabel);
  if (agent) session.signals.push_back(agent_signal(*agent));
  return session;
}

model::Session agent_session(const ClaudeAgent& agent) {
  model::Session session;
  session.id = "claude:" + agent.session_id;
  session.provider = model::Provider::claude;
  session.native_id = agent.session_id;
  session.native_kind = agent_kind(agent);
  session.title = safe_title(agent.name);
  session.cwd = non_empty(agent.cwd);
  session.repository = repository_name(session.cwd);
  session.status = agent_status(agent);
  session.status_confidence = model::StatusConfidence::reported;
  session.capabilities = session_capabilities();
  session.source_version = "agents-json";
  session.signals.push_back(agent_signal(agent));
  return session;
}

}  // namespace

std::optional<std::filesystem::path> claude_binary(const SourceContext& context) {
  auto path = home_path(context, {".local", "bin", "claude"});
  if (path && regular_file_exists(*path)) return path;
  return std::nullopt;
}

model::NativeKind agent_kind(const ClaudeAgent& agent) {
  if (!agent.kind) return model::NativeKind::unknown;
  const std::string& kind = *agent.kind;
  if (kind == "session" || kind == "interactive") return model::NativeKind::interactive;
  if (kind == "subagent" || kind == "background") return model::NativeKind::background;
  return model::NativeKind::unknown;
}

model::SessionStatus status_of_words(const std::optional<std::string>& status, const std::optional<std::string>& state) {
  using model::SessionStatus;
  if (!status) return state == "stopped" ? SessionStatus::completed : SessionStatus::unknown;
  const std::string& word = *status;
  if (word == "busy" || word == "active" || word == "running") return SessionStatus::running;
  // "waiting" comes with waitingFor, such as "permission prompt": the user's answer.
  if (word == "waiting") return SessionStatus::needs_input;
  if (word == "blocked") return SessionStatus::blocked;
  if (word == "idle") return SessionStatus::idle;
  if (word == "done" || word == "completed") return SessionStatus::completed;
  if (word == "error" || word == "failed") return SessionStatus::failed;
  return SessionStatus::unknown;
}

model::SessionStatus agent_status(const ClaudeAgent& agent) { return status_of_words(agent.status, agent.state); }

model::SessionSignal agent_signal(const ClaudeAgent& agent) {
  using model::SessionSignal;
  switch (agent_status(agent)) {
    case model::SessionStatus::running: return SessionSignal::agent_running;
    case model::SessionStatus::needs_input: return SessionSignal::agent_waiting;
    case model::SessionStatus::blocked: return SessionSignal::agent_blocked;
    case model::SessionStatus::idle: return SessionSignal::agent_idle;
    case model::SessionStatus::completed: return SessionSignal::agent_completed;
    case model::SessionStatus::failed: return SessionSignal::agent_failed;
    default: return SessionSignal::agent_unknown;
  }
}

model::ConnectorOutput load(const SourceContext& context) {
  if (!context.home) return unavailable(model::Provider::claude, std::string(kLabel), "홈 폴더를 찾지 못했습니다.");
  auto projects = *home_path(context, {".claude", "projects"});
  std::error_code error;
  if (!std::filesystem::is_directory(projects, error)) {
    return unavailable(model::Provider::claude, std::string(kLabel), "Claude 프로젝트 기록을 찾지 못했습니다.");
  }

  // The agent list and the version probe start programs that take a while; the transcripts are
  // read meanwhile, spread over the cores, and assembled in walk order.
  std::optional<ReadAgents> agents;
  std::optional<std::string> version;
  std::vector<std::filesystem::path> paths;
  std::vector<Result<TranscriptMetadata>> read;
  for_each_index(3, 3, [&](std::size_t task) {
    if (task == 0) {
      agents = read_agents(context);
    } else if (task == 1) {
      if (auto program = claude_binary(context)) version = command_version(*program, {"--version"});
    } else {
      walk_regular_files(projects, [&](const std::filesystem::path& path) {
        if (path.extension() == ".jsonl") paths.push_back(path);
      });
      read.resize(paths.size(), fail(std::string()));
      for_each_index(paths.size(), reader_thread_count(),
                     [&](std::size_t i) { read[i] = read_transcript_metadata(paths[i]); });
    }
  });
  const AgentMap no_agents;
  const AgentMap& agent_map = agents ? agents->by_id : no_agents;

  model::ConnectorOutput output;
  output.provider = model::Provider::claude;
  output.installed = true;
  bool skipped = false;
  std::set<std::string, std::less<>> transcript_ids;
  output.sessions.reserve(paths.size() + agent_map.size());
  for (std::size_t i = 0; i < paths.size(); ++i) {
    auto& metadata = read[i];
    if (!metadata) {
      skipped = true;
      continue;
    }
    std::string session_id;
    if (metadata->session_id) {
      session_id = *metadata->session_id;
    } else {
      std::string stem = paths[i].stem().string();
      if (!platform::is_valid_utf8(stem)) continue;
      session_id = std::move(stem);
    }
    auto agent = agent_map.find(session_id);
    const ClaudeAgent* matched = agent != agent_map.end() ? &agent->second : nullptr;
    transcript_ids.insert(session_id);
    output.sessions.push_back(transcript_session(std::move(session_id), std::move(*metadata), paths[i], matched));
  }
  for (const auto& [id, agent] : agent_map) {
    if (!transcript_ids.contains(id)) output.sessions.push_back(agent_session(agent));
  }

  std::vector<std::string> warnings;
  if (!agents) warnings.emplace_back("공식 활성 에이전트 상태를 불러오지 못했습니다.");
  if (agents && agents->left_out > 0) {
    warnings.push_back("에이전트 목록이 길어 가장 최근에 시작한 " + std::to_string(kMaxKeptAgents) + "개만 읽고 오래된 " +
                       std::to_string(agents->left_out) + "개는 제외했습니다.");
  }
  if (skipped) warnings.emplace_back("형식이 다른 기록을 안전하게 건너뛰었습니다.");
  if (!warnings.empty()) output.message = joined_notes(warnings);

  output.source_label = version.value_or(std::string(kLabel));
  return output;
}

}  // namespace keldane::connectors::claude
