// What of the nights the overview depends on: when it changes (a night approved, a run started or
// ended, a night closed), the sessions, the board and the watch are read again.
import type { NightPlanHistory, NightRunHistory } from "../types/records";

export function nightSignature(plans: NightPlanHistory, runs: NightRunHistory): string {
  const parts: string[] = [];
  for (const plan of plans.plans) {
    parts.push(`plan ${plan.idempotency_key} ${plan.state} ${plan.recovery_state}`);
    for (const lane of plan.lanes) {
      for (const item of lane.items) parts.push(`item ${plan.idempotency_key} ${item.draft_id} ${item.state}`);
    }
  }
  for (const run of runs.runs) {
    parts.push(`run ${run.surface} ${run.task_id} ${run.status} ${run.outcome ?? ""} ${run.session_id ?? ""} ${run.completed_at ?? ""}`);
  }
  return parts.sort().join("\n");
}
