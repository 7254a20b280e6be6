import type {
  ContextIndex, ControlBoard, Provider, ProviderSummary, Session, SessionStatus, TamselWatch,
  WorkspaceOverview,
} from "../types/records";
import { ko } from "./translate";
import { ago, iso, NOW } from "./clock";

function sampleSession(
  provider: Provider,
  nativeId: string,
  title: string | null,
  repository: string,
  status: SessionStatus,
  minutesAgo: number,
  overrides: Partial<Session> = {},
): Session {
  return {
    id: `${provider}:${nativeId}`,
    provider,
    native_id: nativeId,
    native_kind: "interactive",
    title,
    cwd: `/Users/you/projects/${repository}`,
    repository,
    branch: "main",
    worktree: null,
    created_at: iso(NOW - 24 * 60 * 60 * 1000),
    updated_at: ago(minutesAgo),
    status,
    status_confidence: status === "running" ? "observed" : "inferred",
    model: null,
    tokens_used: null,
    archived: false,
    parent_native_id: null,
    child_count: 0,
    capabilities: ["discover", "read_metadata", "resume"],
    source_version: "preview",
    signals: [],
    ...overrides,
  };
}

const CLAUDE_SEARCH = "a41b7c2e-90d3-4f61-b8e5-2c7d9a0e1f34";
export const CODEX_CACHE_THREAD = "019a40b1-6d2e-7c83-9f14-3b5a6c7d8e9f";
export const CLAUDE_DOCS_SESSION = "7d1e4c2a-3b5f-4a69-8e07-d1c2b3a4f5e6";

export const SAMPLE_SESSIONS: Session[] = [
  sampleSession("claude", CLAUDE_SEARCH, ko("검색 인덱스 재구축 테스트", "Rebuild tests for the search index"), "atlas-web", "running", 1, {
    branch: "feat/search-index",
    model: "claude-opus-4-1",
    child_count: 2,
    capabilities: ["discover", "read_metadata", "observe_live", "resume", "fork"],
    signals: ["agent_running", "write_lock_recent"],
  }),
  sampleSession("cursor", "c0f3a9e2-5b1d-4e7a-9d2c-1a2b3c4d5e6f", ko("결제 화면 접근성 점검", "Accessibility pass on the checkout screen"), "orbit-mobile", "needs_input", 2, {
    signals: ["unread", "pending_plan"],
  }),
  sampleSession("codex", CODEX_CACHE_THREAD, ko("API 응답 캐시 계층 정리", "Tidy the API response cache layer"), "ledger-api", "running", 3, {
    branch: "cache-layer",
    worktree: "/Users/you/projects/ledger-api-wt/cache-layer",
    model: "gpt-5-codex",
    capabilities: ["discover", "read_metadata", "observe_live", "resume"],
    signals: ["recent_activity"],
  }),
  sampleSession("claude", CLAUDE_DOCS_SESSION, ko("릴리스 노트 초안 검토 요청", "Release notes draft awaiting review"), "quill-docs", "needs_input", 6, {
    model: "claude-sonnet-4-5",
    capabilities: ["discover", "read_metadata", "observe_live", "resume", "fork"],
    signals: ["blocking_action", "unread", "agent_waiting"],
  }),
  sampleSession("codex", "019a3f2e-8c41-7b90-a1d2-5e6f7a8b9c0d", ko("마이그레이션 스크립트 권한 오류", "Migration script permission error"), "ledger-api", "blocked", 14, {
    branch: "migrate-ledger",
    model: "gpt-5-codex",
    signals: ["blocking_action"],
  }),
  sampleSession("grok", "grok-5c2e91", ko("모바일 빌드 경고 정리", "Clean up mobile build warnings"), "orbit-mobile", "idle", 42),
  sampleSession("cursor", "e8d7c6b5-a493-4821-b0f9-7e6d5c4b3a21", ko("문서 사이트 목차 개편", "Restructure the docs site navigation"), "quill-docs", "idle", 75),
  sampleSession("claude", "3f9a2b1c-d4e5-4f60-9a8b-7c6d5e4f3a2b", ko("테스트 실패 원인 조사", "Investigate the failing tests"), "atlas-web", "idle", 95, {
    native_kind: "subagent",
    parent_native_id: CLAUDE_SEARCH,
    branch: "feat/search-index",
  }),
  sampleSession("grok", "grok-8a14d0", null, "harbor-infra", "idle", 130),
  sampleSession("cursor", "b2c4d6e8-f0a1-4b3c-8d5e-6f7a8b9c0d1e", ko("온보딩 문구 다듬기", "Polish the onboarding copy"), "orbit-mobile", "idle", 180),
  sampleSession("hermes", "hermes-20260514-2211", ko("배포 체크리스트 정리", "Tidy the deploy checklist"), "harbor-infra", "completed", 210),
  sampleSession("openclaw", "main:telegram-4471", ko("야간 빌드 알림 정리", "Sort out nightly build alerts"), "harbor-infra", "failed", 240),
];

function summary(provider: Provider, count: number, message: string | null = null): ProviderSummary {
  return {
    provider,
    state: message === null ? "ready" : "degraded",
    installed: true,
    session_count: count,
    source_label: "preview",
    message,
  };
}

export const SAMPLE_PROVIDER_SUMMARIES: ProviderSummary[] = [
  summary("claude", 3),
  summary("codex", 2),
  summary("grok", 2),
  summary("cursor", 3, ko(
    "Cursor 상태 DB 일부를 읽지 못해 최근 대화 헤더만 표시합니다.",
    "Part of Cursor's state database could not be read; only recent conversation headers are shown.",
  )),
  summary("hermes", 1),
  summary("openclaw", 1),
];

const HARBOR = "/Users/you/projects/harbor-infra";
const ATLAS = "/Users/you/projects/atlas-web";
const KANBAN_ID = "hermes-kanban:keldane-night:t_7f3a";
const KANBAN_TITLE = ko("스테이징 배포 점검 후 팀 공지 보내기", "Check the staging deploy, then notify the team");
const EXTERNAL_GATE_REASON = ko(
  "외부 전송·배포·삭제·결제 가능성이 있어 unattended 실행 전에 확인해야 합니다.",
  "This may send, deploy, delete or pay outside the workspace; confirm before any unattended run.",
);

const BOARD: ControlBoard = {
  generated_at: iso(NOW),
  items: [
    {
      id: KANBAN_ID,
      origin: "hermes_kanban",
      source_id: "t_7f3a",
      project: "harbor-infra",
      title: KANBAN_TITLE,
      state: "needs_me",
      source_state: "blocked",
      provider: "hermes",
      workspace: HARBOR,
      updated_at: ago(35),
      starts_at: null,
      priority: 2,
      assignee: "ops-night",
      model_override: "grok-code-fast-1",
      session_ids: [],
      human_gate: "external_action",
      human_gate_reason: EXTERNAL_GATE_REASON,
      evidence: [
        ko("보드 keldane-night", "Board keldane-night"),
        ko("작업 t_7f3a", "Task t_7f3a"),
        ko("담당 ops-night", "Assignee ops-night"),
        ko("우선순위 2", "Priority 2"),
      ],
    },
    {
      id: "project:orbit-mobile",
      origin: "inferred_session",
      source_id: "orbit-mobile",
      project: "orbit-mobile",
      title: ko("모바일 빌드 경고 정리", "Clean up mobile build warnings"),
      state: "ready",
      source_state: "idle",
      provider: "grok",
      workspace: "/Users/you/projects/orbit-mobile",
      updated_at: ago(42),
      starts_at: null,
      priority: null,
      assignee: null,
      model_override: null,
      session_ids: ["grok:grok-5c2e91", "cursor:b2c4d6e8-f0a1-4b3c-8d5e-6f7a8b9c0d1e"],
      human_gate: null,
      human_gate_reason: null,
      evidence: [
        ko("최근 세션 3개", "3 recent sessions"),
        ko("최신 상태 idle", "Latest state idle"),
        ko("공급자 grok · cursor", "Providers grok · cursor"),
      ],
    },
    {
      id: "project:atlas-web",
      origin: "inferred_session",
      source_id: "atlas-web",
      project: "atlas-web",
      title: ko("검색 인덱스 재구축 테스트", "Rebuild tests for the search index"),
      state: "running",
      source_state: "running",
      provider: "claude",
      workspace: ATLAS,
      updated_at: ago(1),
      starts_at: null,
      priority: null,
      assignee: null,
      model_override: null,
      session_ids: [`claude:${CLAUDE_SEARCH}`, "claude:3f9a2b1c-d4e5-4f60-9a8b-7c6d5e4f3a2b"],
      human_gate: null,
      human_gate_reason: null,
      evidence: [
        ko("최근 세션 2개", "2 recent sessions"),
        ko("최신 상태 running", "Latest state running"),
        ko("공급자 claude", "Providers claude"),
      ],
    },
    {
      id: "project:quill-docs",
      origin: "inferred_session",
      source_id: "quill-docs",
      project: "quill-docs",
      title: ko("문서 사이트 목차 개편", "Restructure the docs site navigation"),
      state: "review",
      source_state: "completed",
      provider: "cursor",
      workspace: "/Users/you/projects/quill-docs",
      updated_at: ago(75),
      starts_at: null,
      priority: null,
      assignee: null,
      model_override: null,
      session_ids: ["cursor:e8d7c6b5-a493-4821-b0f9-7e6d5c4b3a21"],
      human_gate: null,
      human_gate_reason: null,
      evidence: [
        ko("최근 세션 1개", "1 recent session"),
        ko("최신 상태 completed", "Latest state completed"),
        ko("공급자 cursor", "Providers cursor"),
      ],
    },
  ],
  warnings: [],
  read_only: true,
  methodology: ko(
    "최근 24시간의 세션을 프로젝트별로 묶고, 명시적인 Hermes Kanban 작업은 별도 작업으로 유지했습니다. 사람 판단과 외부 부작용 가능성은 실행 가능 상태보다 먼저 표시합니다.",
    "Sessions of the last 24 hours are grouped by project, and explicit Hermes Kanban tasks stay items of their own. Human decisions and possible outside side effects are shown before runnable states.",
  ),
};

const CONTEXT: ContextIndex = {
  generated_at: iso(NOW),
  window_hours: 24,
  projects: [
    {
      project: "atlas-web",
      workspace: ATLAS,
      session_ids: [`claude:${CLAUDE_SEARCH}`],
      providers: ["claude"],
      excerpts: [
        ["user", ko("검색 인덱스를 다시 만들 때 기존 테스트가 왜 느려지는지 먼저 확인해줘.", "Before rebuilding the search index, find out why the existing tests got slow."), 180],
        ["assistant", ko("픽스처마다 인덱스를 새로 만들고 있었습니다. 공유 픽스처로 바꾸면 약 40% 줄어듭니다.", "Every fixture was building its own index. A shared fixture cuts the time by about 40%."), 176],
        ["user", ko("좋아, 공유 픽스처로 바꾸고 실패하는 두 테스트도 같이 봐줘.", "Good, switch to a shared fixture and look at the two failing tests as well."), 120],
        ["assistant", ko("두 테스트는 정렬 순서를 가정하고 있었습니다. 순서 독립적으로 고쳤고 전체 테스트가 통과합니다.", "Both tests assumed a sort order. They are now order-independent and the whole suite passes."), 95],
        ["user", ko("재구축 스크립트에 진행률 로그를 넣을 수 있을까?", "Can the rebuild script log its progress?"), 20],
        ["assistant", ko("1,000건마다 진행률을 남기도록 했습니다. 지금 전체 재구축을 검증하는 중입니다.", "It now logs progress every 1,000 records. Verifying a full rebuild now."), 2],
      ].map(([role, text, minutes]) => ({
        provider: "claude" as const,
        session_id: `claude:${CLAUDE_SEARCH}`,
        role: role as "user" | "assistant",
        text: text as string,
        timestamp: ago(minutes as number),
      })),
      excerpt_count: 6,
      truncated: false,
    },
  ],
  warnings: [],
  ephemeral: true,
  methodology: ko(
    "최근 24시간의 최상위 대화에서 사용자·최종 응답 텍스트만 읽고, 세션별 첫 2개와 마지막 4개 발췌를 프로젝트로 묶었습니다. 시스템 지시·도구 기록·추론은 제외하며 발췌는 저장하지 않습니다.",
    "Only user and final answer texts of top-level conversations of the last 24 hours were read; the first 2 and last 4 excerpts of each session are grouped by project. System instructions, tool logs and reasoning are excluded, and excerpts are never stored.",
  ),
};

const WATCH: TamselWatch = {
  observed_sessions: 12,
  running_sessions: 2,
  quiet_sessions: 5,
  unknown_sessions: 0,
  needs_you_items: 1,
  unresolved_sessions: 4,
  warning_count: 0,
  state: "attention",
  focus: {
    work_item_id: KANBAN_ID,
    state: "needs_me",
    project: "harbor-infra",
    title: KANBAN_TITLE,
    human_gate_reason: EXTERNAL_GATE_REASON,
  },
  read_only: true,
  methodology:
    "Counts non-archived provider sessions, reports unresolved error or attention sessions and source warnings, and ranks existing Control Board Work Items without mutating either source.",
};

export const SAMPLE_OVERVIEW: WorkspaceOverview = {
  snapshot: {
    generated_at: iso(NOW),
    sessions: SAMPLE_SESSIONS,
    providers: SAMPLE_PROVIDER_SUMMARIES,
    warnings: [],
    privacy_note: ko(
      "원본은 읽기 전용입니다. 관제판은 최근 24시간의 사용자·응답 텍스트를 메모리에서 제한적으로 읽고 저장하지 않습니다.",
      "Sources are read-only. The board reads the last 24 hours of user and answer text in memory only and stores nothing.",
    ),
  },
  control_board: BOARD,
  context_index: CONTEXT,
  tamsel_watch: WATCH,
};
