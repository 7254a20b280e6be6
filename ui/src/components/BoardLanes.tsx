import { useCallback, useLayoutEffect, useRef, useState, type ReactNode } from "react";
import { ChevronLeft, ChevronRight } from "lucide-react";
import type { WorkItemState } from "../types/records";
import type { Language } from "../lib/i18n";
import { countPhrase } from "../lib/format";
import { laneTitle } from "../lib/labels";

// The lanes a horizontally scrolled board leaves wholly or partly out of view, on each side, in order.
interface LanesOutOfView {
  left: WorkItemState[];
  right: WorkItemState[];
}

const ALL_IN_VIEW: LanesOutOfView = { left: [], right: [] };

function lanesOf(board: HTMLElement): HTMLElement[] {
  return [...board.querySelectorAll<HTMLElement>(":scope > [data-lane]")];
}

function lanesOutOfView(board: HTMLElement): LanesOutOfView {
  const view = board.getBoundingClientRect();
  const outside: LanesOutOfView = { left: [], right: [] };
  for (const lane of lanesOf(board)) {
    const box = lane.getBoundingClientRect();
    const state = lane.dataset.lane as WorkItemState;
    if (box.left < view.left - 1) outside.left.push(state);
    else if (box.right > view.right + 1) outside.right.push(state);
  }
  return outside;
}

function sameView(a: LanesOutOfView, b: LanesOutOfView): boolean {
  return a.left.join() === b.left.join() && a.right.join() === b.right.join();
}

interface BoardLanesProps {
  language: Language;
  label: string;
  children: ReactNode;
}

// The lanes, and where the window is too narrow for all of them, the sign that some lie beyond its
// edges: a fade on each edge that hides lanes and, above the board, buttons that name those lanes
// and page to them. The row of buttons stays while the board is wider than its window, so the lanes
// do not move under the pointer when the last press reaches an end.
export function BoardLanes({ language, label, children }: BoardLanesProps) {
  const boardRef = useRef<HTMLElement | null>(null);
  const [outside, setOutside] = useState<LanesOutOfView>(ALL_IN_VIEW);

  const measure = useCallback(() => {
    const board = boardRef.current;
    if (board === null) return;
    const next = lanesOutOfView(board);
    setOutside((current) => (sameView(current, next) ? current : next));
  }, []);

  useLayoutEffect(() => {
    const board = boardRef.current;
    if (board === null) return;
    measure();
    const observer = new ResizeObserver(measure);
    observer.observe(board);
    board.addEventListener("scroll", measure, { passive: true });
    return () => {
      observer.disconnect();
      board.removeEventListener("scroll", measure);
    };
  }, [measure]);

  // Right: the first lane cut by the right edge moves to the left edge, with as many after it as fit.
  // Left: the last lane cut by the left edge moves to the right edge, with as many before it as fit.
  const page = (side: "left" | "right") => {
    const board = boardRef.current;
    const state = side === "right" ? outside.right[0] : outside.left.at(-1);
    if (board === null || state === undefined) return;
    const lane = lanesOf(board).find((entry) => entry.dataset.lane === state);
    if (lane === undefined) return;
    const view = board.getBoundingClientRect();
    const box = lane.getBoundingClientRect();
    const reduced = window.matchMedia("(prefers-reduced-motion: reduce)").matches;
    board.scrollBy({ left: side === "right" ? box.left - view.left : box.right - view.right, behavior: reduced ? "auto" : "smooth" });
  };

  const names = (states: readonly WorkItemState[]) => states.map((state) => laneTitle(state, language)).join(" · ");
  const frameClass = `control-board-frame${outside.left.length > 0 ? " has-lanes-left" : ""}${outside.right.length > 0 ? " has-lanes-right" : ""}`;
  return (
    <>
      {outside.left.length > 0 || outside.right.length > 0 ? (
        <div className="board-lanes-cue">
          {outside.left.length > 0 ? (
            <button type="button" className="board-lanes-more board-lanes-more--left" aria-controls="control-board-lanes" onClick={() => page("left")}>
              <ChevronLeft size={15} aria-hidden="true" />
              <span>{countPhrase(outside.left.length, language, "왼쪽에 레인 {n}개 더", "{n} more lane to the left", "{n} more lanes to the left")}</span>
              <span className="board-lanes-names">{names(outside.left)}</span>
            </button>
          ) : null}
          {outside.right.length > 0 ? (
            <button type="button" className="board-lanes-more board-lanes-more--right" aria-controls="control-board-lanes" onClick={() => page("right")}>
              <span>{countPhrase(outside.right.length, language, "오른쪽에 레인 {n}개 더", "{n} more lane to the right", "{n} more lanes to the right")}</span>
              <span className="board-lanes-names">{names(outside.right)}</span>
              <ChevronRight size={15} aria-hidden="true" />
            </button>
          ) : null}
        </div>
      ) : null}
      <div className={frameClass}>
        <section ref={boardRef} id="control-board-lanes" className="control-board" aria-label={label}>
          {children}
        </section>
      </div>
    </>
  );
}
