import { describe, expect, test } from "vitest";
import {
  CHANGED_RECORDS, createChangeHub, morningSignature, newestShown, type ViewChange, type ViewRecord,
} from "../../src/lib/viewChanges";
import { previewMorningBrief, previewReview } from "../../src/preview";
import type { MorningBrief } from "../../src/types/records";

// A hub with one counting listener per record; `reads()` says how often each was read again.
function followedHub() {
  const hub = createChangeHub();
  const counts: Record<ViewRecord, number> = { overview: 0, brief: 0, plans: 0, runs: 0 };
  const unfollow = (Object.keys(counts) as ViewRecord[]).map((record) => hub.follow(record, () => { counts[record] += 1; }));
  return { hub, reads: () => ({ ...counts }), unfollowAll: () => unfollow.forEach((stop) => stop()) };
}

describe("the records each change reads again", () => {
  // The sidebar, inbox, board and watch are built from the overview: whatever the user does or the
  // night does, they follow it.
  test.each(Object.keys(CHANGED_RECORDS) as ViewChange[])("%s reaches the overview", (change) => {
    const { hub, reads } = followedHub();
    hub.announce(change);
    expect(reads().overview).toBe(1);
  });

  test.each<[ViewChange, ViewRecord[]]>([
    // A review moves the item in the morning and out of the board's and the watch's counts.
    ["item_reviewed", ["brief", "overview"]],
    ["item_reopened", ["brief", "overview"]],
    // A retry from a card is a run of the morning and of the board's running lane.
    ["run_started", ["runs", "plans", "brief", "overview"]],
    ["night_started", ["runs", "plans", "brief", "overview"]],
    ["night_resumed", ["runs", "plans", "brief", "overview"]],
    ["night_moved", ["runs", "plans", "brief", "overview"]],
  ])("%s reads %j again, once each", (change, records) => {
    const { hub, reads } = followedHub();
    hub.announce(change);
    for (const [record, count] of Object.entries(reads())) {
      expect([record, count]).toEqual([record, records.includes(record as ViewRecord) ? 1 : 0]);
    }
  });

  test("what the action's own answer brought is not read again", () => {
    const { hub, reads } = followedHub();
    hub.announce("item_reviewed", ["brief"]);
    expect(reads()).toEqual({ overview: 1, brief: 0, plans: 0, runs: 0 });
  });

  test("a view that stopped following is not read, one still following is", () => {
    const hub = createChangeHub();
    let left = 0;
    let stayed = 0;
    const stop = hub.follow("overview", () => { left += 1; });
    hub.follow("overview", () => { stayed += 1; });
    stop();
    hub.announce("item_reviewed");
    expect([left, stayed]).toEqual([0, 1]);
  });

  test("a listener that unfollows while being told does not keep the others from hearing", () => {
    const hub = createChangeHub();
    const heard: string[] = [];
    const stop = hub.follow("brief", () => { heard.push("first"); stop(); });
    hub.follow("brief", () => heard.push("second"));
    hub.announce("item_reopened");
    hub.announce("item_reopened");
    expect(heard).toEqual(["first", "second", "second"]);
  });
});

describe("the newest of overlapping loads and answers is shown", () => {
  test("a poll begun before a review and answered after it does not put the item back", () => {
    const order = newestShown();
    const poll = order.begin();
    order.answered();
    expect(order.show(poll)).toBe(false);
  });

  test("a poll begun while the review runs, answered before it, shows until the answer comes", () => {
    const order = newestShown();
    const poll = order.begin();
    expect(order.show(poll)).toBe(true);
    order.answered();
    expect(order.show(poll)).toBe(false);
  });

  test("a load begun after the answer shows", () => {
    const order = newestShown();
    order.answered();
    expect(order.show(order.begin())).toBe(true);
  });

  test("of two loads answered out of order, the later begun stays", () => {
    const order = newestShown();
    const older = order.begin();
    const newer = order.begin();
    expect(order.show(newer)).toBe(true);
    expect(order.show(older)).toBe(false);
  });
});

describe("the morning's signature the other views follow", () => {
  const brief: MorningBrief = previewMorningBrief("en");
  const base = morningSignature(brief);
  const changed = (change: (copy: MorningBrief) => void) => {
    const copy = structuredClone(brief);
    change(copy);
    return morningSignature(copy);
  };

  test.each([
    ["an item is reviewed", () => morningSignature(previewReview(brief, brief.items[1], true, "en"))],
    ["a run settles", () => changed((b) => { b.items[2].verdict = "ready_to_review"; })],
    ["a later night runs the work again", () => changed((b) => { b.items[0].superseded_by = "kdl-portfolio-later"; })],
    ["a card run becomes an item", () => changed((b) => { b.items.push({ ...b.items[0], plan_id: "card-run", draft_id: "d-card" }); })],
  ])("changes when %s", (_, next) => {
    expect(next()).not.toBe(base);
  });

  test.each([
    ["read again", () => morningSignature(structuredClone(brief))],
    ["only the reading's time moves", () => changed((b) => { b.generated_at = "2030-01-01T00:00:00Z"; })],
    ["the items come in another order", () => changed((b) => { b.items.reverse(); })],
    ["a summary is reworded", () => changed((b) => { b.items[0].summary = "another summary"; })],
  ])("stays when %s", (_, same) => {
    expect(same()).toBe(base);
  });
});
