import type {
  DispatchPreflight, ExecutionRoute, GoalContract, NightRunDraft, OvernightCandidate, OvernightPlan,
  PreflightCheck,
} from "../types/records";
import { english, ko } from "./translate";
import { ahead, iso, NOW } from "./clock";
import { CLAUDE_DOCS_SESSION, CODEX_CACHE_THREAD } from "./sessions";

const LEDGER = "/Users/you/projects/ledger-api";
const ORBIT = "/Users/you/projects/orbit-mobile";
const QUILL = "/Users/you/projects/quill-docs";
const KELDANE = "/Applications/Keldane.app/Contents/MacOS/keldane";

const CONSTRAINTS = ko(
  "기존 동작과 사용자의 관련 없는 변경을 보존할 것. 외부 메시지 전송, 게시, 배포, push, merge, 삭제, 구매, 결제를 하지 말 것. 검증 근거 없이 완료라고 보고하지 말 것.",
  "Keep existing behaviour and the user's unrelated changes. Do not send messages, post, deploy, push, merge, delete, buy or pay. Do not report completion without verification evidence.",
);
const STOP_WHEN = ko(
  "자격 증명·사람의 결정·외부 시스템 변경·파괴적 작업이 필요하거나, 관련 없는 기존 실패 때문에 검증할 수 없으면 추측으로 진행하지 말고 막힌 이유를 남길 것. 목표가 일찍 끝나면 시간을 채우기 위한 새 일을 만들지 말 것.",
  "If credentials, a human decision, a change to an outside system or a destructive step is needed, or unrelated existing failures prevent verification, stop guessing and record why. If the goal is done early, do not invent new work to fill the time.",
);

function boundaries(workspace: string): string {
  return ko(
    `${workspace} 작업공간 안의 이 목표와 직접 관련된 파일·테스트·로컬 도구만 사용`,
    `Use only files, tests and local tools inside the ${workspace} workspace that bear directly on this goal`,
  );
}

interface CandidateText {
  goal: string;
  outcome: string;
  verification: string[];
}

const CODEX_TEXT: CandidateText = {
  goal: ko(
    "API 응답 캐시 계층 정리를 이어서 만료 정책을 한곳으로 모으고 회귀 테스트를 추가합니다.",
    "Continue tidying the API response cache layer: gather the expiry policy in one place and add regression tests.",
  ),
  outcome: ko("만료 정책이 한 모듈에 모이고 회귀 테스트가 통과하는 상태", "One module owns the expiry policy and the regression tests pass"),
  verification: [ko("npm test -- cache 통과", "npm test -- cache passes"), ko("변경 파일 요약과 남은 위험 기록", "Summary of changed files and remaining risks recorded")],
};

const HERMES_TEXT: CandidateText = {
  goal: ko(
    "모바일 빌드 경고를 분류하고 안전하게 고칠 수 있는 경고만 정리합니다.",
    "Sort the mobile build warnings and fix only those that can be fixed safely.",
  ),
  outcome: ko("경고 목록이 분류되고 안전한 경고가 사라진 빌드", "A build with the warnings sorted and the safe ones gone"),
  verification: [ko("빌드 경고 수 비교", "Compare the build warning counts"), ko("단위 테스트 통과", "Unit tests pass")],
};

const CLAUDE_TEXT: CandidateText = {
  goal: ko(
    "릴리스 노트 초안의 누락 항목을 커밋 기록과 대조해 채웁니다.",
    "Fill the gaps in the release notes draft by checking it against the commit history.",
  ),
  outcome: ko("커밋 기록과 일치하는 릴리스 노트 초안", "A release notes draft that matches the commit history"),
  verification: [ko("문서 빌드 통과", "Docs build passes"), ko("누락 항목 목록 기록", "List of the filled gaps recorded")],
};

function contract(text: CandidateText, workspace: string): GoalContract {
  return {
    outcome: text.outcome,
    verification: ko(text.verification.join(" / "), text.verification.map(english).join(" / ")),
    constraints: CONSTRAINTS,
    boundaries: boundaries(workspace),
    stop_when: STOP_WHEN,
  };
}

const CANDIDATES: OvernightCandidate[] = [
  {
    rank: 1,
    project: "ledger-api",
    cwd: LEDGER,
    goal: CODEX_TEXT.goal,
    provider: "codex",
    execution_route_id: "codex:native",
    execution_surface: "codex",
    executor_profile: null,
    capacity_pool: "codex_subscription",
    route_reason: ko("기존 Codex thread를 그대로 이어 문맥 손실이 없습니다.", "Continuing the existing Codex thread keeps its full context."),
    native_session_id: CODEX_CACHE_THREAD,
    resume_existing: true,
    score: 86.4,
    confidence: "high",
    evidence: [
      ko("최근 3시간 안에 같은 목표로 3번 활동", "Three sessions on the same goal within 3 hours"),
      ko("오늘 대화에 다음 단계가 명시됨", "Today's conversation names the next step"),
      ko("Codex 주간 사용량 38%", "Codex weekly usage at 38%"),
    ],
    source_session_ids: [`codex:${CODEX_CACHE_THREAD}`, "codex:019a3f2e-8c41-7b90-a1d2-5e6f7a8b9c0d"],
    provider_reason: ko("Codex 구독에 여유가 있고 이 thread가 재개 가능합니다.", "The Codex subscription has room and this thread can be resumed."),
    capacity_ready_after_hours: 0,
    expected_outcome: CODEX_TEXT.outcome,
    verification: CODEX_TEXT.verification,
    risks: [ko("캐시 키 형식 변경 시 기존 데이터 무효화", "Changing the cache key format invalidates stored entries")],
    estimated_hours: 2.5,
  },
  {
    rank: 2,
    project: "orbit-mobile",
    cwd: ORBIT,
    goal: HERMES_TEXT.goal,
    provider: "grok",
    execution_route_id: "hermes:default",
    execution_surface: "hermes",
    executor_profile: "night-builder",
    capacity_pool: "grok_subscription",
    route_reason: ko("새 목표라 Hermes goal loop가 검증 단계를 반복하기 좋습니다.", "A new goal suits the Hermes goal loop, which repeats its verification step."),
    native_session_id: null,
    resume_existing: false,
    score: 71.2,
    confidence: "medium",
    evidence: [
      ko("빌드 경고 42개가 최근 세션에 기록됨", "42 build warnings recorded in recent sessions"),
      ko("Grok 구독 주간 사용량 21%", "Grok weekly usage at 21%"),
    ],
    source_session_ids: ["grok:grok-5c2e91", "cursor:b2c4d6e8-f0a1-4b3c-8d5e-6f7a8b9c0d1e"],
    provider_reason: ko("Grok 구독이 가장 여유 있어 Hermes 실행에 씁니다.", "The Grok subscription has the most room, so Hermes runs on it."),
    capacity_ready_after_hours: 0,
    expected_outcome: HERMES_TEXT.outcome,
    verification: HERMES_TEXT.verification,
    risks: [],
    estimated_hours: 2,
  },
  {
    rank: 3,
    project: "quill-docs",
    cwd: QUILL,
    goal: CLAUDE_TEXT.goal,
    provider: "claude",
    execution_route_id: "claude:native",
    execution_surface: "claude",
    executor_profile: null,
    capacity_pool: "claude_subscription",
    route_reason: ko("원본 세션을 fork해 초안 문맥을 그대로 씁니다.", "Forking the source session keeps the draft's context."),
    native_session_id: CLAUDE_DOCS_SESSION,
    resume_existing: true,
    score: 64.8,
    confidence: "medium",
    evidence: [
      ko("초안 검토 요청이 6분 전에 남음", "A review request was left 6 minutes ago"),
      ko("Claude 5시간 창이 1시간 15분 뒤 초기화", "Claude's five-hour window resets in 1h 15m"),
    ],
    source_session_ids: [`claude:${CLAUDE_DOCS_SESSION}`],
    provider_reason: ko("Claude 사용량이 초기화된 뒤 시작하도록 미뤘습니다.", "Deferred until Claude's usage window resets."),
    capacity_ready_after_hours: 1.25,
    expected_outcome: CLAUDE_TEXT.outcome,
    verification: CLAUDE_TEXT.verification,
    risks: [ko("초안 문체가 바뀔 수 있음", "The draft's tone may shift")],
    estimated_hours: 1.5,
  },
];

function draftFor(candidate: OvernightCandidate, text: CandidateText): NightRunDraft {
  const hermes = candidate.execution_surface === "hermes";
  const goalContract = contract(text, candidate.cwd);
  const layout = (tr: (text: string) => string) =>
    hermes
      ? `/goal ${tr(candidate.goal)}\nOUTCOME: ${tr(goalContract.outcome)}\nVERIFY: ${tr(goalContract.verification)}\nCONSTRAINTS: ${tr(goalContract.constraints)}\nBOUNDARIES: ${tr(goalContract.boundaries)}\nSTOP WHEN: ${tr(goalContract.stop_when)}`
      : `# Goal\n${tr(candidate.goal)}\n\n# Outcome\n${tr(goalContract.outcome)}\n\n# Verification\n${tr(goalContract.verification)}\n\n# Constraints\n${tr(goalContract.constraints)}\n\n# Boundaries\n${tr(goalContract.boundaries)}\n\n# Stop when\n${tr(goalContract.stop_when)}`;
  const prompt = ko(layout((text) => text), layout(english));
  return {
    id: `night:${candidate.rank}:${candidate.project}:${candidate.execution_route_id}`,
    candidate_rank: candidate.rank,
    project: candidate.project,
    route_id: candidate.execution_route_id,
    format: hermes ? "hermes_goal" : "structured_prompt",
    run_mode: candidate.resume_existing ? "resume_existing" : "new_session",
    native_session_id: candidate.native_session_id,
    workspace: candidate.cwd,
    time_budget_hours: candidate.estimated_hours,
    continuation_turn_budget: hermes ? 20 : null,
    goal: candidate.goal,
    contract: goalContract,
    prompt,
    permission_profile: "workspace_write",
    external_side_effects_allowed: false,
    approval_required: true,
    dispatch_supported: true,
  };
}

const DRAFTS = [draftFor(CANDIDATES[0], CODEX_TEXT), draftFor(CANDIDATES[1], HERMES_TEXT), draftFor(CANDIDATES[2], CLAUDE_TEXT)];

function pass(key: string, label: string, message: string): PreflightCheck {
  return { key, level: "pass", label, message };
}

const ROUTE_OK = ko("승인된 실행 경로와 일치합니다.", "Matches the approved route.");
const CONTRACT_OK = ko("목표 계약과 권한 범위가 고정되었습니다.", "The goal contract and permission scope are fixed.");
const WORKSPACE_OK = ko("작업공간이 존재하고 쓰기 가능합니다.", "The workspace exists and is writable.");
const IDEMPOTENCY_OK = ko("같은 계약으로 시작된 실행이 없습니다.", "No run was started with the same contract.");

const CODEX_PREFLIGHT: DispatchPreflight = {
  draft_id: DRAFTS[0].id,
  state: "ready_for_approval",
  surface: "codex",
  adapter: "Codex app-server v2",
  scope_label: "writable root",
  scope_value: LEDGER,
  executor_label: "기존 thread",
  executor_value: CODEX_CACHE_THREAD,
  transport: "stdio JSONL · shell 없음 · networkAccess false",
  idempotency_key: "kdl-codex-preview-ledger",
  checks: [
    pass("route", ko("실행 경로", "Route"), ROUTE_OK),
    pass("binary", ko("실행 파일", "Executable"), ko("codex 실행 파일을 찾았습니다.", "Found the codex executable.")),
    pass("auth", ko("로그인", "Sign-in"), ko("ChatGPT 구독으로 로그인되어 있습니다.", "Signed in with the ChatGPT subscription.")),
    pass("protocol", ko("프로토콜", "Protocol"), ko("app-server v2 프로토콜을 지원합니다.", "Supports the app-server v2 protocol.")),
    pass("workspace", ko("작업공간", "Workspace"), WORKSPACE_OK),
    pass("contract", ko("계약", "Contract"), CONTRACT_OK),
    pass("thread", "Thread", ko("기존 thread를 재개할 수 있습니다.", "The existing thread can be resumed.")),
    pass("idempotency", ko("중복 방지", "Idempotency"), IDEMPOTENCY_OK),
  ],
  commands: [
    {
      step: "start_night_worker",
      program: KELDANE,
      arguments: ["--codex-night-worker"],
      mutates_local_state: true,
      summary: ko("전용 Codex 야간 작업자를 시작합니다.", "Starts the dedicated Codex night worker."),
    },
    {
      step: "start_app_server",
      program: "/usr/local/bin/codex",
      arguments: ["app-server", "--listen", "stdio://"],
      mutates_local_state: false,
      summary: ko("Codex app-server를 표준 입출력으로 엽니다.", "Opens the Codex app-server over standard input and output."),
    },
  ],
  protocol_requests: [
    {
      step: "initialize",
      method: "initialize",
      params: { capabilities: { experimentalApi: true }, clientInfo: { name: "keldane", version: "preview" } },
      mutates_local_state: false,
      summary: ko("클라이언트를 소개합니다.", "Introduces the client."),
    },
    {
      step: "initialized",
      method: "initialized",
      params: {},
      mutates_local_state: false,
      summary: ko("초기화 완료를 알립니다.", "Confirms the initialisation."),
    },
    {
      step: "open_thread",
      method: "thread/resume",
      params: { approvalPolicy: "never", cwd: LEDGER, sandbox: "workspace-write", threadId: CODEX_CACHE_THREAD },
      mutates_local_state: true,
      summary: ko("기존 thread를 작업공간 쓰기 권한으로 다시 엽니다.", "Reopens the existing thread with workspace-write access."),
    },
    {
      step: "start_turn",
      method: "turn/start",
      params: {
        input: [{ text: "<night contract>", type: "text" }],
        sandboxPolicy: { networkAccess: false, type: "workspaceWrite", writableRoots: [LEDGER] },
        threadId: CODEX_CACHE_THREAD,
      },
      mutates_local_state: true,
      summary: ko("야간 계약으로 turn 하나를 시작합니다.", "Starts one turn with the night contract."),
    },
  ],
  expected_receipt:
    "thread/start 또는 thread/resume의 threadId + turn/start의 turnId + item 이벤트 + turn/completed 최종 상태",
  read_only: true,
  execution_enabled: false,
};

const HERMES_PREFLIGHT: DispatchPreflight = {
  draft_id: DRAFTS[1].id,
  state: "ready_for_approval",
  surface: "hermes",
  adapter: "Hermes Kanban goal worker",
  scope_label: "격리 보드",
  scope_value: "keldane-night",
  executor_label: "작업자",
  executor_value: "night-builder",
  transport: "직접 argv",
  idempotency_key: "kdl-night-preview-orbit",
  checks: [
    pass("route", ko("실행 경로", "Route"), ROUTE_OK),
    pass("binary", ko("실행 파일", "Executable"), ko("hermes 실행 파일을 찾았습니다.", "Found the hermes executable.")),
    pass("assignee", ko("담당 profile", "Assignee profile"), ko("night-builder profile이 설정되어 있습니다.", "The night-builder profile is configured.")),
    pass("workspace", ko("작업공간", "Workspace"), WORKSPACE_OK),
    pass("contract", ko("계약", "Contract"), CONTRACT_OK),
    { key: "board", level: "info", label: ko("보드", "Board"), message: ko("전용 보드가 없어 승인 후 만듭니다.", "The dedicated board does not exist yet and is created after approval.") },
  ],
  commands: [
    {
      step: "ensure_board",
      program: "/usr/local/bin/hermes",
      arguments: ["kanban", "boards", "create", "keldane-night", "--json"],
      mutates_local_state: true,
      summary: ko("전용 야간 보드를 만듭니다.", "Creates the dedicated night board."),
    },
    {
      step: "create_task",
      program: "/usr/local/bin/hermes",
      arguments: ["kanban", "--board", "keldane-night", "create", "--assignee", "night-builder", "--workspace", ORBIT, "--json"],
      mutates_local_state: true,
      summary: ko("야간 계약으로 작업 하나를 만듭니다.", "Creates one task with the night contract."),
    },
    {
      step: "dispatch_one",
      program: "/usr/local/bin/hermes",
      arguments: ["kanban", "--board", "keldane-night", "dispatch", "--max", "1", "--json"],
      mutates_local_state: true,
      summary: ko("그 작업 하나만 작업자에게 넘깁니다.", "Hands that one task to a worker."),
    },
  ],
  protocol_requests: [],
  expected_receipt: "create JSON의 task id + dispatch spawned task id + task_events/task_runs의 pid/session",
  read_only: true,
  execution_enabled: false,
};

const CLAUDE_PREFLIGHT: DispatchPreflight = {
  draft_id: DRAFTS[2].id,
  state: "ready_for_approval",
  surface: "claude",
  adapter: "Claude Code forked print worker",
  scope_label: "쓰기 가능한 Git 작업공간",
  scope_value: QUILL,
  executor_label: "출처 세션 → 격리 fork",
  executor_value: CLAUDE_DOCS_SESSION,
  transport: "detached worker → Claude Code stdin",
  idempotency_key: "kdl-claude-preview-quill",
  checks: [
    pass("route", ko("실행 경로", "Route"), ROUTE_OK),
    pass("binary", ko("실행 파일", "Executable"), ko("claude 실행 파일을 찾았습니다.", "Found the claude executable.")),
    pass("version", ko("버전", "Version"), ko("fork를 지원하는 Claude Code 버전입니다.", "This Claude Code version supports forking.")),
    pass("auth", ko("로그인", "Sign-in"), ko("Claude 계정으로 로그인되어 있습니다.", "Signed in with the Claude account.")),
    pass("session", ko("출처 세션", "Source session"), ko("원본 세션 기록을 찾았습니다.", "Found the source session's transcript.")),
    pass("workspace", ko("작업공간", "Workspace"), WORKSPACE_OK),
    pass("idempotency", ko("중복 방지", "Idempotency"), IDEMPOTENCY_OK),
    pass("contract", ko("계약", "Contract"), CONTRACT_OK),
  ],
  commands: [
    {
      step: "start_claude_night_worker",
      program: KELDANE,
      arguments: ["--claude-night-worker"],
      mutates_local_state: true,
      summary: ko("전용 Claude 야간 작업자를 시작합니다.", "Starts the dedicated Claude night worker."),
    },
    {
      step: "fork_claude_session",
      program: "/usr/local/bin/claude",
      arguments: ["--print", "--resume", CLAUDE_DOCS_SESSION, "--fork-session", "--output-format", "json", "--permission-mode", "acceptEdits"],
      mutates_local_state: true,
      summary: ko("원본 세션을 fork해 야간 계약을 전달합니다.", "Forks the source session and hands it the night contract."),
    },
  ],
  protocol_requests: [],
  expected_receipt: "worker pid + fork된 Claude session transcript의 marker/result",
  read_only: true,
  execution_enabled: false,
};

function route(partial: Pick<ExecutionRoute, "id" | "surface" | "model_provider" | "executor_profile" | "model" | "runtime" | "capacity_pool" | "capabilities" | "dispatch_interface" | "receipt_source">): ExecutionRoute {
  return {
    ...partial,
    state: "ready",
    configured: true,
    adapter_readiness: "contract_ready",
    dispatch_guardrails: [
      ko("승인된 작업공간 밖에는 쓰지 않음", "Never writes outside the approved workspace"),
      ko("네트워크와 외부 전송 없음", "No network and no outside sends"),
    ],
    source_label: "preview",
    message: null,
    limitations: [],
  };
}

const ROUTES: ExecutionRoute[] = [
  route({ id: "claude:native", surface: "claude", model_provider: "claude", executor_profile: null, model: "sonnet", runtime: "Claude Code", capacity_pool: "claude_subscription", capabilities: ["resume_session", "mcp", "native_sandbox"], dispatch_interface: "claude --print --fork-session", receipt_source: "Claude worker start + provider transcript marker" }),
  route({ id: "codex:native", surface: "codex", model_provider: "codex", executor_profile: null, model: "gpt-5-codex", runtime: "Codex app-server", capacity_pool: "codex_subscription", capabilities: ["resume_session", "mcp", "native_sandbox"], dispatch_interface: "app-server stdio JSON-RPC", receipt_source: "Codex provider rollout" }),
  {
    ...route({ id: "grok:native", surface: "grok", model_provider: "grok", executor_profile: null, model: "grok-code-fast-1", runtime: "Grok Build ACP", capacity_pool: "grok_subscription", capabilities: ["resume_session"], dispatch_interface: "grok agent ACP", receipt_source: null }),
    adapter_readiness: "observe_only",
    limitations: [ko("야간 실행 어댑터가 아직 없어 관측만 합니다.", "No night-run adapter yet; observed only.")],
  },
  route({ id: "hermes:default", surface: "hermes", model_provider: "grok", executor_profile: "night-builder", model: "grok-code-fast-1", runtime: "Hermes agent loop", capacity_pool: "grok_subscription", capabilities: ["goal_loop", "mcp", "cross_session_memory"], dispatch_interface: "hermes kanban CLI", receipt_source: "Hermes task + task_runs" }),
];

const PLAN: OvernightPlan = {
  generated_at: iso(NOW),
  evidence_window_hours: 24,
  sleep_hours: 7,
  sessions_considered: 12,
  projects_considered: 4,
  budgets: [
    {
      provider: "claude",
      state: "ready",
      plan: "Max",
      windows: [
        { label: ko("5시간", "5 hours"), used_percent: 100, resets_at: ahead(75) },
        { label: ko("7일", "7 days"), used_percent: 46, resets_at: ahead(3 * 24 * 60) },
      ],
      credits: null,
      observed_at: iso(NOW),
      source_label: "OpenClaw usage adapter",
      message: null,
    },
    {
      provider: "codex",
      state: "ready",
      plan: "Plus",
      windows: [{ label: ko("7일", "7 days"), used_percent: 38, resets_at: ahead(4 * 24 * 60) }],
      credits: null,
      observed_at: iso(NOW),
      source_label: "Codex app-server",
      message: null,
    },
    {
      provider: "grok",
      state: "ready",
      plan: "SuperGrok",
      windows: [{ label: ko("7일", "7 days"), used_percent: 21, resets_at: ahead(5 * 24 * 60) }],
      credits: null,
      observed_at: iso(NOW),
      source_label: "Grok ACP billing",
      message: null,
    },
  ],
  route_inventory: {
    generated_at: iso(NOW),
    routes: ROUTES,
    warnings: [],
    methodology: ko(
      "실행 화면과 실제 모델 제공자, 선택된 실행 profile, 차감되는 구독 풀을 분리했습니다. 여러 실행 경로가 같은 구독을 쓰면 하나의 용량으로 취급하며, 자격 증명 값은 읽거나 표시하지 않고 설정 여부만 확인합니다.",
      "The surface, the real model provider, the chosen profile and the charged pool are kept apart. Routes that share a subscription count as one capacity; credential values are never read or shown, only whether they are set.",
    ),
  },
  candidates: CANDIDATES,
  run_drafts: DRAFTS,
  schedule: {
    lanes: [
      { capacity_pool: "claude_subscription", planned_hours: 2.75, slots: [{ candidate_rank: 3, project: "quill-docs", route_id: "claude:native", starts_after_hours: 1.25, time_budget_hours: 1.5, wait_reasons: ["capacity_reset"] }] },
      { capacity_pool: "codex_subscription", planned_hours: 2.5, slots: [{ candidate_rank: 1, project: "ledger-api", route_id: "codex:native", starts_after_hours: 0, time_budget_hours: 2.5, wait_reasons: [] }] },
      { capacity_pool: "grok_subscription", planned_hours: 2, slots: [{ candidate_rank: 2, project: "orbit-mobile", route_id: "hermes:default", starts_after_hours: 0, time_budget_hours: 2, wait_reasons: [] }] },
    ],
    parallel: true,
    methodology: ko(
      "같은 구독 풀과 같은 실제 Git worktree의 작업은 각각 한 번에 하나씩 순차 실행합니다. 보고된 사용량 창이 수면 중 초기화되면 그 뒤를 가장 이른 시작 기회로 삼되 시작 직전에 다시 확인합니다. 서로 다른 구독이더라도 한 checkout을 공유하면 앞 작업의 종료 근거 뒤로 미루며, 별도 worktree는 병렬 실행할 수 있습니다. 수면시간을 넘기거나 남는 시간을 채우기 위한 작업은 만들지 않습니다.",
      "Runs on the same subscription pool, and runs in the same real Git worktree, go one at a time. A usage window that resets during sleep gives the earliest start, checked again just before it. Runs that share one checkout wait for the earlier run's end even across subscriptions; separate worktrees may run in parallel. No work is made beyond the sleep window or to fill spare time.",
    ),
  },
  dispatch_preflights: [CODEX_PREFLIGHT, HERMES_PREFLIGHT, CLAUDE_PREFLIGHT],
  exclusions: [
    {
      project: "harbor-infra",
      reason: ko(
        "외부 배포나 전송 가능성이 있어 사람의 확인 전에는 밤새 실행하지 않습니다.",
        "It may deploy or send outside the workspace, so it does not run overnight before a person confirms it.",
      ),
    },
  ],
  host_readiness: {
    observed_at: iso(NOW),
    state: "needs_attention",
    checks: [
      { key: "power", level: "pass", label: ko("전원", "Power"), message: ko("AC 전원에 연결되어 있습니다.", "Connected to AC power."), action: null },
      { key: "idle_sleep", level: "pass", label: "Idle sleep", message: ko("coordinator가 유휴 잠자기 억제 잠금을 잡을 수 있습니다.", "The coordinator can hold an idle-sleep inhibitor lock."), action: null },
      {
        key: "lid",
        level: "warning",
        label: ko("이 컴퓨터 덮개", "This computer's lid"),
        message: ko("덮개를 닫으면 이 컴퓨터가 잠들 수 있습니다.", "Closing the lid may put this computer to sleep."),
        action: ko("밤새 덮개를 열어 두거나 외부 모니터에 연결해 두세요.", "Leave the lid open overnight or keep an external display connected."),
      },
      { key: "disk", level: "pass", label: ko("디스크", "Disk"), message: ko("선택된 작업공간에 38GB가 남아 있습니다.", "38 GB free on the selected workspaces."), action: null },
    ],
    read_only: true,
    methodology: ko(
      "전원 소스, coordinator의 idle-sleep 보호 잠금, 노트북 덮개 제약, 선택된 작업공간의 디스크 여유를 읽기 전용으로 확인했습니다.",
      "The power source, the coordinator's idle-sleep lock, the laptop-lid limit and the selected workspaces' free disk were checked read-only.",
    ),
  },
  read_only: true,
  methodology: ko(
    "먼저 정확한 실행 형태를 승인·시작할 수 있는 경로가 있는지 확인한 뒤 최근성·반복 활동·오늘의 사용자 목표·재개 가능한 컨텍스트·남은 사용량을 함께 평가했습니다. 대화 발췌가 없을 때만 세션 제목으로 보수적으로 추론하며, 실행 가능한 후보 안에서는 작은 할당량 차이보다 기존 프로젝트 맥락을 우선합니다.",
    "Routes that can approve and start the exact run come first; then recency, repeated activity, today's user goals, resumable context and remaining usage are weighed together. Session titles are used only when no excerpt exists, and within runnable candidates existing project context outweighs small quota differences.",
  ),
};

export const SAMPLE_PLAN: OvernightPlan = PLAN;
