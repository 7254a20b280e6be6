import type {
  MorningBrief, NightPlanHistory, NightPlanItemSummary, NightRunDetail, NightRunHistory, NightRunRecord,
} from "../types/records";
import { ko } from "./translate";
import { ago, ahead, iso, NOW } from "./clock";
import { CODEX_CACHE_THREAD } from "./sessions";

const LEDGER = "/Users/you/projects/ledger-api";
const ORBIT = "/Users/you/projects/orbit-mobile";
const HARBOR = "/Users/you/projects/harbor-infra";
const CODEX_TURN = "019a41c7-turn-0003";

const CODEX_DONE_SUMMARY = ko(
  "만료 정책을 cache/policy.ts로 모으고 회귀 테스트 6개를 추가했습니다. 전체 테스트 통과.",
  "Gathered the expiry policy into cache/policy.ts and added 6 regression tests. All tests pass.",
);
const HERMES_DONE_SUMMARY = ko(
  "배포 체크리스트의 중복 항목을 정리하고 롤백 단계를 추가했습니다.",
  "Removed duplicate steps from the deploy checklist and added a rollback step.",
);

const RUNS: NightRunRecord[] = [
  {
    surface: "codex",
    task_id: CODEX_TURN,
    title: ko("API 응답 캐시 계층 정리", "Tidy the API response cache layer"),
    project: "ledger-api",
    workspace: LEDGER,
    status: "done",
    created_at: ago(128),
    started_at: ago(128),
    completed_at: ago(20),
    run_id: null,
    run_status: "completed",
    worker_pid: null,
    session_id: CODEX_CACHE_THREAD,
    thread_id: CODEX_CACHE_THREAD,
    turn_id: CODEX_TURN,
    outcome: "completed",
    summary: CODEX_DONE_SUMMARY,
    error: null,
    idempotency_key: "kdl-codex-preview-done",
  },
  {
    surface: "hermes",
    task_id: "t_91c2",
    title: ko("모바일 빌드 경고 정리", "Clean up mobile build warnings"),
    project: "orbit-mobile",
    workspace: ORBIT,
    status: "running",
    created_at: ago(127),
    started_at: ago(126),
    completed_at: null,
    run_id: 14,
    run_status: "running",
    worker_pid: 51873,
    session_id: "hermes-20260515-0104",
    thread_id: null,
    turn_id: null,
    outcome: null,
    summary: null,
    error: null,
    idempotency_key: "kdl-night-preview-running",
  },
  {
    surface: "hermes",
    task_id: "t_88a0",
    title: ko("배포 체크리스트 정리", "Tidy the deploy checklist"),
    project: "harbor-infra",
    workspace: HARBOR,
    status: "done",
    created_at: ago(30 * 60),
    started_at: ago(30 * 60 - 2),
    completed_at: ago(28 * 60),
    run_id: 11,
    run_status: "completed",
    worker_pid: 47102,
    session_id: "hermes-20260514-0012",
    thread_id: null,
    turn_id: null,
    outcome: "completed",
    summary: HERMES_DONE_SUMMARY,
    error: null,
    idempotency_key: "kdl-night-preview-done",
  },
];

export const SAMPLE_RUN_HISTORY: NightRunHistory = {
  generated_at: iso(NOW),
  runs: RUNS,
  warnings: [],
  read_only: true,
  methodology: ko(
    "전용 Hermes 보드, Codex thread 색인과 rollout, Claude 실행 영수증을 읽기 전용으로 합쳤습니다.",
    "The dedicated Hermes board, the Codex thread index and rollouts, and the Claude run receipts were combined read-only.",
  ),
};

const HERMES_METHOD = ko(
  "Hermes 보드의 작업, 실행 기록과 이벤트를 읽기 전용으로 합쳤습니다.",
  "The Hermes board's task, runs and events were combined read-only.",
);

export const SAMPLE_RUN_DETAILS: Record<string, NightRunDetail> = {
  [CODEX_TURN]: {
    generated_at: iso(NOW),
    surface: "codex",
    task_id: CODEX_TURN,
    thread_id: CODEX_CACHE_THREAD,
    turn_id: CODEX_TURN,
    title: RUNS[0].title,
    project: "ledger-api",
    workspace: LEDGER,
    task_status: "completed",
    body: ko("야간 계약: API 응답 캐시 계층 정리를 이어서 진행합니다.", "Night contract: continue tidying the API response cache layer."),
    assignee: null,
    max_runtime_seconds: 9000,
    goal_mode: false,
    goal_max_turns: null,
    max_retries: null,
    idempotency_key: "kdl-codex-preview-done",
    provenance_verified: true,
    verdict: "ready_to_review",
    verdict_reason: ko("turn이 완료 기록과 요약을 남겼습니다. 실제 변경을 확인하세요.", "The turn left a completion record and a summary. Check the actual changes."),
    attempts: [
      { run_id: 1, profile: null, status: "completed", outcome: "completed", started_at: ago(128), ended_at: ago(20), duration_seconds: 6480, worker_pid: null, summary: CODEX_DONE_SUMMARY, error: null },
    ],
    events: [
      { event_id: 1, run_id: 1, kind: "submitted", created_at: ago(128), note: ko("계약이 turn에 전달됨", "Contract delivered to the turn") },
      { event_id: 2, run_id: 1, kind: "completed", created_at: ago(20), note: null },
    ],
    warnings: [],
    read_only: true,
    methodology: ko("Codex thread 색인과 provider rollout을 읽기 전용으로 대조했습니다.", "The Codex thread index and the provider rollout were compared read-only."),
  },
  t_91c2: {
    generated_at: iso(NOW),
    surface: "hermes",
    task_id: "t_91c2",
    thread_id: null,
    turn_id: null,
    title: RUNS[1].title,
    project: "orbit-mobile",
    workspace: ORBIT,
    task_status: "running",
    body: ko("/goal 모바일 빌드 경고를 분류하고 안전하게 고칠 수 있는 경고만 정리합니다.", "/goal Sort the mobile build warnings and fix only those that can be fixed safely."),
    assignee: "night-builder",
    max_runtime_seconds: 7200,
    goal_mode: true,
    goal_max_turns: 20,
    max_retries: 0,
    idempotency_key: "kdl-night-preview-running",
    provenance_verified: true,
    verdict: "in_progress",
    verdict_reason: ko("작업이 아직 실행 중입니다.", "The task is still running."),
    attempts: [
      { run_id: 14, profile: "night-builder", status: "running", outcome: null, started_at: ago(126), ended_at: null, duration_seconds: null, worker_pid: 51873, summary: null, error: null },
    ],
    events: [
      { event_id: 301, run_id: null, kind: "created", created_at: ago(127), note: null },
      { event_id: 302, run_id: 14, kind: "claimed", created_at: ago(126), note: "night-builder" },
      { event_id: 305, run_id: 14, kind: "heartbeat", created_at: ago(4), note: ko("경고 42개 중 17개 처리", "17 of 42 warnings handled") },
    ],
    warnings: [],
    read_only: true,
    methodology: HERMES_METHOD,
  },
  t_88a0: {
    generated_at: iso(NOW),
    surface: "hermes",
    task_id: "t_88a0",
    thread_id: null,
    turn_id: null,
    title: RUNS[2].title,
    project: "harbor-infra",
    workspace: HARBOR,
    task_status: "done",
    body: ko("/goal 배포 체크리스트를 정리합니다.", "/goal Tidy the deploy checklist."),
    assignee: "night-builder",
    max_runtime_seconds: 5400,
    goal_mode: true,
    goal_max_turns: 20,
    max_retries: 0,
    idempotency_key: "kdl-night-preview-done",
    provenance_verified: true,
    verdict: "ready_to_review",
    verdict_reason: ko("최근 실행이 요약과 함께 완료되었습니다.", "The latest run completed with a summary."),
    attempts: [
      { run_id: 11, profile: "night-builder", status: "completed", outcome: "completed", started_at: ago(30 * 60 - 2), ended_at: ago(28 * 60), duration_seconds: 7080, worker_pid: 47102, summary: HERMES_DONE_SUMMARY, error: null },
    ],
    events: [
      { event_id: 210, run_id: null, kind: "created", created_at: ago(30 * 60), note: null },
      { event_id: 211, run_id: 11, kind: "claimed", created_at: ago(30 * 60 - 2), note: "night-builder" },
      { event_id: 219, run_id: 11, kind: "completed", created_at: ago(28 * 60), note: ko("요약 제출", "Summary submitted") },
    ],
    warnings: [],
    read_only: true,
    methodology: HERMES_METHOD,
  },
};

const PLAN_ID = "kdl-portfolio-preview-m18";
const APPROVED_AT = ago(130);
const DEADLINE_AT = ahead(7 * 60 - 130);
const APPROVED_MS = NOW - 130 * 60000;
const DEADLINE_MS = Date.parse(DEADLINE_AT);

function planItem(partial: Omit<NightPlanItemSummary, "not_before_at" | "latest_start_at">): NightPlanItemSummary {
  return {
    ...partial,
    not_before_at: iso(APPROVED_MS + Math.round(partial.starts_after_hours * 3600000)),
    latest_start_at: iso(DEADLINE_MS - Math.round(partial.time_budget_hours * 3600000)),
  };
}

export const SAMPLE_PLAN_HISTORY: NightPlanHistory = {
  generated_at: iso(NOW),
  plans: [
    {
      idempotency_key: PLAN_ID,
      state: "needs_attention",
      approved_at: APPROVED_AT,
      deadline_at: DEADLINE_AT,
      worker_pid: 48213,
      recovery_state: "recoverable",
      lanes: [
        {
          capacity_pool: "codex_subscription",
          items: [planItem({ draft_id: "night:1:ledger-api:codex:native", project: "ledger-api", surface: "codex", capacity_pool: "codex_subscription", state: "running", starts_after_hours: 0, time_budget_hours: 2.5, started_at: ago(128), completed_at: null, idempotency_key: "kdl-codex-preview-done", error: null, waiting_reason: null, waiting_kind: null, waiting_retry_at: null })],
        },
        {
          capacity_pool: "grok_subscription",
          items: [planItem({ draft_id: "night:2:orbit-mobile:hermes:default", project: "orbit-mobile", surface: "hermes", capacity_pool: "grok_subscription", state: "running", starts_after_hours: 0, time_budget_hours: 2, started_at: ago(126), completed_at: null, idempotency_key: "kdl-night-preview-running", error: null, waiting_reason: null, waiting_kind: null, waiting_retry_at: null })],
        },
        {
          capacity_pool: "claude_subscription",
          items: [planItem({ draft_id: "night:3:quill-docs:claude:native", project: "quill-docs", surface: "claude", capacity_pool: "claude_subscription", state: "pending", starts_after_hours: 1.25, time_budget_hours: 1.5, started_at: null, completed_at: null, idempotency_key: "kdl-claude-preview-quill", error: null, waiting_reason: ko("Claude 사용량 창이 아직 초기화되지 않아 기다립니다.", "Waiting for Claude's usage window to reset."), waiting_kind: "capacity", waiting_retry_at: ahead(5) })],
        },
      ],
      error: null,
    },
  ],
  warnings: [],
  read_only: true,
  methodology: ko(
    "승인된 밤 계획 원장과 lease 파일을 읽기 전용으로 확인했습니다.",
    "The approved night-plan ledgers and their lease files were read read-only.",
  ),
};

export const SAMPLE_MORNING_BRIEF: MorningBrief = {
  generated_at: iso(NOW),
  plan_id: PLAN_ID,
  approved_at: APPROVED_AT,
  deadline_at: DEADLINE_AT,
  plan_state: "running",
  headline: "1개는 먼저 판단이 필요합니다.",
  attention_count: 1,
  review_count: 1,
  in_progress_count: 1,
  not_started_count: 0,
  reviewed_count: 0,
  items: [
    {
      plan_id: PLAN_ID,
      draft_id: "night:3:quill-docs:claude:native",
      project: "quill-docs",
      title: ko("릴리스 노트 초안 보완", "Complete the release notes draft"),
      surface: "claude",
      capacity_pool: "claude_subscription",
      coordinator_state: "pending",
      task_id: null,
      thread_id: null,
      verdict: "needs_attention",
      verdict_reason: ko("실행 영수증을 찾지 못해 결과를 확인할 수 없습니다.", "No run receipt was found, so the result cannot be checked."),
      summary: null,
      error: ko("Claude 작업자 응답이 20초 안에 오지 않았습니다.", "The Claude worker did not reply within 20 seconds."),
      started_at: null,
      completed_at: null,
      next_action: ko("Claude 로그인 상태를 확인한 뒤 복구 여부를 결정하세요.", "Check the Claude sign-in, then decide whether to recover."),
      provenance_verified: false,
      inspectable: false,
      evidence_fingerprint: "3b8f1c0d9e2a4b6c7d8e9f0a1b2c3d4e5f60718293a4b5c6d7e8f9012a3b4c5d",
      review_state: "unreviewed",
      reviewed_at: null,
      workspace_evidence: null,
    },
    {
      plan_id: PLAN_ID,
      draft_id: "night:1:ledger-api:codex:native",
      project: "ledger-api",
      title: ko("API 응답 캐시 계층 정리", "Tidy the API response cache layer"),
      surface: "codex",
      capacity_pool: "codex_subscription",
      coordinator_state: "completed",
      task_id: CODEX_TURN,
      thread_id: CODEX_CACHE_THREAD,
      verdict: "ready_to_review",
      verdict_reason: ko("turn이 완료 기록과 요약을 남겼습니다. 실제 변경을 확인하세요.", "The turn left a completion record and a summary. Check the actual changes."),
      summary: CODEX_DONE_SUMMARY,
      error: null,
      started_at: ago(128),
      completed_at: ago(20),
      next_action: ko("변경된 파일 3개를 검토하세요.", "Review the 3 changed files."),
      provenance_verified: true,
      inspectable: true,
      evidence_fingerprint: "9a1f0e2d3c4b5a69788796a5b4c3d2e1f00112233445566778899aabbccddeef",
      review_state: "unreviewed",
      reviewed_at: null,
      workspace_evidence: {
        state: "changed",
        captured_before: ago(129),
        observed_at: ago(20),
        finalized: true,
        repository_root: LEDGER,
        baseline_head: "4e1d7a9c2b0f5e8d3a6c9b2e1f4a7d0c3b6e9f21",
        observed_head: "c81f3e6a9d2b5c8e1f4a7b0d3e6a9c2f5b8e1d47",
        head_changed: true,
        preexisting_dirty_count: 2,
        observed_dirty_count: 3,
        changed_files: [
          { path: "src/cache/policy.ts", before_status: null, after_status: "commit:A", change: "added" },
          { path: "src/cache/store.ts", before_status: ".M", after_status: "commit:M", change: "modified" },
          { path: "tests/cache/policy.test.ts", before_status: null, after_status: "??", change: "added" },
        ],
        attribution: ko(
          "실행 전부터 바뀌어 있던 파일 2개는 이 실행의 변경으로 보지 않습니다.",
          "The 2 files already changed before the run are not ascribed to it.",
        ),
        warning: null,
      },
    },
    {
      plan_id: PLAN_ID,
      draft_id: "night:2:orbit-mobile:hermes:default",
      project: "orbit-mobile",
      title: ko("모바일 빌드 경고 정리", "Clean up mobile build warnings"),
      surface: "hermes",
      capacity_pool: "grok_subscription",
      coordinator_state: "running",
      task_id: "t_91c2",
      thread_id: null,
      verdict: "in_progress",
      verdict_reason: ko("작업이 아직 실행 중입니다.", "The task is still running."),
      summary: null,
      error: null,
      started_at: ago(126),
      completed_at: null,
      next_action: ko("완료될 때까지 기다리세요.", "Wait until it finishes."),
      provenance_verified: true,
      inspectable: true,
      evidence_fingerprint: "51c0ffee2d3c4b5a69788796a5b4c3d2e1f00112233445566778899aabbcc0d1",
      review_state: "unreviewed",
      reviewed_at: null,
      workspace_evidence: {
        state: "in_progress",
        captured_before: ago(127),
        observed_at: ago(3),
        finalized: false,
        repository_root: ORBIT,
        baseline_head: "7b2e5d8a1c4f7e0b3d6a9c2e5f8b1d4a7c0e3f69",
        observed_head: "7b2e5d8a1c4f7e0b3d6a9c2e5f8b1d4a7c0e3f69",
        head_changed: false,
        preexisting_dirty_count: 0,
        observed_dirty_count: 2,
        changed_files: [
          { path: "app/build.gradle", before_status: null, after_status: ".M", change: "modified" },
          { path: "app/src/main/Warnings.kt", before_status: null, after_status: ".M", change: "modified" },
        ],
        attribution: ko("실행 중간 관측이라 최종 변경으로 보지 않습니다.", "An interim observation while the run goes on; not the final change."),
        warning: null,
      },
    },
  ],
  warnings: [],
  read_only: true,
  methodology: ko(
    "승인된 계획 원장, 각 도구의 실행 기록, 실행 전후 Git 근거를 합쳐 항목별 판정을 만들었습니다.",
    "Each item's verdict joins the approved plan ledger, each tool's run records and the Git evidence from before and after the run.",
  ),
};
// The headline is one of the fixed review headlines, translated like the other sample texts.
ko("1개는 먼저 판단이 필요합니다.", "1 item needs you first.");
