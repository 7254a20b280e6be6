import { afterEach, describe, expect, test, vi } from "vitest";
import * as commands from "../../src/commands";
import type { ChatEvent, ChatTurnRequest } from "../../src/types/records";

type Host = {
  invoke: ReturnType<typeof vi.fn>;
  channel: ReturnType<typeof vi.fn>;
  closeChannel: ReturnType<typeof vi.fn>;
};

function installHost(invoke: (name: string, args: object) => Promise<unknown>): Host {
  const host: Host = {
    invoke: vi.fn(invoke),
    channel: vi.fn(() => "__CHANNEL__:4"),
    closeChannel: vi.fn(),
  };
  vi.stubGlobal("window", { __KELDANE__: host });
  return host;
}

afterEach(() => {
  vi.unstubAllGlobals();
});

describe("without the desktop shell", () => {
  test("the overview comes from the samples in the asked language", async () => {
    expect(commands.hasBridge()).toBe(false);
    const overview = await commands.loadWorkspaceOverview("en");
    expect(overview.snapshot.sessions).toHaveLength(12);
    expect(overview.control_board.items[0].title).toBe("Check the staging deploy, then notify the team");
  });

  test.each([
    ["dispatch", () => commands.dispatchApproved("codex", "a", "k", "p", "en"), "Live execution is available only in the desktop app."],
    ["whole night", () => commands.dispatchApprovedPortfolio("a", "k", "p", "ko"), "실제 실행은 데스크톱 앱에서만 사용할 수 있습니다."],
    ["recovery", () => commands.resumeApprovedNightPlan("c", "p", "x", "en"), "Live recovery is available only in the desktop app."],
    ["recovery in Korean", () => commands.resumeApprovedNightPlan("c", "p", "x", "ko"), "실제 복구는 데스크톱 앱에서만 사용할 수 있습니다."],
    ["unknown run detail", () => commands.loadNightRunDetail("nope", "hermes", null, "en"), "미리보기 실행 기록을 찾지 못했습니다."],
  ])("%s is refused with the live-only text", async (_name, call, text) => {
    await expect(call()).rejects.toBe(text);
  });
});

describe("with the desktop shell", () => {
  test("a command is called by name with its camelCase arguments", async () => {
    const host = installHost(async () => ({ runs: [] }));
    await commands.loadNightRunDetail("t_1", "hermes", null, "en");
    await commands.dispatchApproved("claude", "approval-1", "kdl-claude-1", "x 시작 승인", "ko");
    await commands.loadWorkspaceOverview("ko");
    expect(host.invoke.mock.calls).toEqual([
      ["load_night_run_detail", { taskId: "t_1", surface: "hermes", threadId: null }],
      ["dispatch_approved_claude", { approvalId: "approval-1", idempotencyKey: "kdl-claude-1", confirmationPhrase: "x 시작 승인" }],
      ["load_workspace_overview", {}],
    ]);
  });

  test("a command's error string reaches the caller unchanged", async () => {
    installHost(async () => { throw "계획 원장을 읽지 못했습니다."; });
    await expect(commands.loadMorningBrief("en")).rejects.toBe("계획 원장을 읽지 못했습니다.");
  });

  test("a host that throws instead of rejecting still yields a rejection", async () => {
    installHost(() => { throw new Error("bridge gone"); });
    await expect(commands.loadNightPlanHistory("en")).rejects.toThrow("bridge gone");
  });

  test("the chat stream passes its channel id and closes it afterwards, even on failure", async () => {
    const events: ChatEvent[] = [];
    let deliver: ((message: unknown) => void) | undefined;
    const host = installHost(async (_name, args) => {
      deliver?.({ event: "turn_started", session_id: "s", turn_id: "t", route_label: "Codex" });
      expect(args).toMatchObject({ onEvent: "__CHANNEL__:4" });
      throw "turn failed";
    });
    host.channel.mockImplementation((onMessage: (message: unknown) => void) => {
      deliver = onMessage;
      return "__CHANNEL__:4";
    });
    const request: ChatTurnRequest = {
      session_id: null, provider: "codex_subscription", content: "hi", model: null, effort: null, sleep_hours: null, language: "en",
    };
    await expect(commands.sendChatMessage(request, (event) => events.push(event))).rejects.toBe("turn failed");
    expect(events.map((event) => event.event)).toEqual(["turn_started"]);
    expect(host.invoke.mock.calls[0][1]).toEqual({ request, onEvent: "__CHANNEL__:4" });
    expect(host.closeChannel).toHaveBeenCalledWith("__CHANNEL__:4");
  });
});
