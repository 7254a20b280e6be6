import { describe, expect, test } from "vitest";
import type { NightPlanHistory, NightRunHistory } from "../../src/types/records";
import { nightSignature } from "../../src/lib/nightChanges";
import { previewPlanHistory, previewRunHistory } from "../../src/preview";

const plans: NightPlanHistory = previewPlanHistory("en");
const runs: NightRunHistory = previewRunHistory("en");
const base = nightSignature(plans, runs);

const withPlan = (change: (history: NightPlanHistory) => void) => {
  const copy = structuredClone(plans);
  change(copy);
  return nightSignature(copy, runs);
};
const withRuns = (change: (history: NightRunHistory) => void) => {
  const copy = structuredClone(runs);
  change(copy);
  return nightSignature(plans, copy);
};

describe("the nights' signature the overview follows", () => {
  test("the preview holds a plan with items and runs to change", () => {
    expect(plans.plans.length).toBeGreaterThan(0);
    expect(plans.plans[0].lanes.some((lane) => lane.items.length > 0)).toBe(true);
    expect(runs.runs.length).toBeGreaterThan(1);
  });

  test.each([
    ["a night closes", () => withPlan((h) => { h.plans[0].state = "completed"; })],
    ["a night's recovery state moves", () => withPlan((h) => { h.plans[0].recovery_state = h.plans[0].recovery_state === "closed" ? "recoverable" : "closed"; })],
    ["a night is approved", () => withPlan((h) => { h.plans.unshift({ ...h.plans[0], idempotency_key: "kdl-portfolio-new" }); })],
    ["a planned item starts", () => withPlan((h) => { h.plans[0].lanes.find((l) => l.items.length > 0)!.items[0].state = "running-next"; })],
    ["a run ends", () => withRuns((h) => { h.runs[0].status = "done"; h.runs[0].outcome = "completed-next"; })],
    ["a run's session is named", () => withRuns((h) => { h.runs[0].session_id = "fork-named-later"; })],
    ["a run is recorded", () => withRuns((h) => { h.runs.push({ ...h.runs[0], task_id: "kdl-new-run" }); })],
  ])("changes when %s", (_, changed) => {
    expect(changed()).not.toBe(base);
  });

  test.each([
    ["the histories are read again", () => nightSignature(structuredClone(plans), structuredClone(runs))],
    ["only the time of the reading moves", () => withRuns((h) => { h.generated_at = "2030-01-01T00:00:00Z"; })],
    ["the runs come in another order", () => withRuns((h) => { h.runs.reverse(); })],
    ["a warning is added", () => withPlan((h) => { h.warnings.push("one plan file could not be read"); })],
  ])("stays when %s", (_, same) => {
    expect(same()).toBe(base);
  });
});
