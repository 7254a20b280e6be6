// Which of the window's records each change touches, and the one place that tells every shown view
// to read them again. A view that shows a record subscribes to it; whoever acts or notices a change
// announces it here by name, never by calling another view's loader.
import type { MorningBrief } from "../types/records";

// The records the views are built from: the workspace overview (sidebar, inbox, board, watch), the
// morning brief, and the nights' plan and run histories (the overnight view).
export type ViewRecord = "overview" | "brief" | "plans" | "runs";

export type ViewChange =
  // The user's own actions.
  | "item_reviewed"
  | "item_reopened"
  | "run_started"
  | "night_started"
  | "night_resumed"
  // Changes the window notices without the user: a night's records moved, or the morning did.
  | "night_moved"
  | "morning_moved";

// A review accepts the item's Git settings and moves it out of the morning's needs-you count, the
// board's lanes and the watch. A run or a night started or resumed (a retry from a card included)
// adds runs, moves plan items, and is an item of the morning and of the board's lanes.
export const CHANGED_RECORDS: Readonly<Record<ViewChange, readonly ViewRecord[]>> = {
  item_reviewed: ["brief", "overview"],
  item_reopened: ["brief", "overview"],
  run_started: ["runs", "plans", "brief", "overview"],
  night_started: ["runs", "plans", "brief", "overview"],
  night_resumed: ["runs", "plans", "brief", "overview"],
  night_moved: ["runs", "plans", "brief", "overview"],
  morning_moved: ["overview"],
};

type Listener = () => void;

export interface ChangeHub {
  // Reads run for every record of the change, except those the action's own answer already
  // brought (a review answers with the new brief).
  announce(change: ViewChange, answered?: readonly ViewRecord[]): void;
  // Returns the unsubscribe function.
  follow(record: ViewRecord, reload: Listener): () => void;
}

export function createChangeHub(): ChangeHub {
  const listeners = new Map<ViewRecord, Set<Listener>>();
  return {
    announce(change, answered = []) {
      for (const record of CHANGED_RECORDS[change]) {
        if (answered.includes(record)) continue;
        for (const reload of [...(listeners.get(record) ?? [])]) reload();
      }
    },
    follow(record, reload) {
      const set = listeners.get(record) ?? new Set<Listener>();
      listeners.set(record, set);
      set.add(reload);
      return () => {
        set.delete(reload);
      };
    },
  };
}

// The window's one hub.
export const viewChanges: ChangeHub = createChangeHub();

// Loads and action answers of one record may overlap and finish in any order. A load shows only if
// nothing newer has shown: a load is as new as its start, an action's answer as new as its arrival,
// so a poll begun before a review cannot put the item back as it was.
export function newestShown() {
  let issued = 0;
  let shown = 0;
  return {
    begin(): number {
      issued += 1;
      return issued;
    },
    // True when the caller should show what the ticket's load brought.
    show(ticket: number): boolean {
      if (ticket <= shown) return false;
      shown = ticket;
      return true;
    },
    // An action's answer is being shown: it is newer than every load begun so far.
    answered(): void {
      issued += 1;
      shown = issued;
    },
  };
}

// What of the morning the board, the watch and the inbox are built from: each item's verdict and
// review, and whether a later night ran its work again. Times and texts of a reading are left out.
export function morningSignature(brief: MorningBrief): string {
  return brief.items
    .map((item) => [item.plan_id, item.draft_id, item.verdict, item.review_state, item.superseded_by ?? "", item.coordinator_state].join(" "))
    .sort()
    .join("\n");
}
