import { useMemo, useState } from "react";
import { Lock } from "lucide-react";
import type { ContextIndex, ControlBoard, WorkItemState } from "../types/records";
import { fill, tx, type Language } from "../lib/i18n";
import { countPhrase, pastRelativeTime } from "../lib/format";
import { BOARD_LANES } from "../lib/labels";
import { countByState, filterItems, type OriginFilter } from "../lib/board";
import { BoardLanes } from "./BoardLanes";
import { WorkCard } from "./WorkCard";
import { Disclosure } from "./Disclosure";
import { RefreshButton } from "./RefreshButton";
import { ReadOnlySeal, WorkspaceHeading } from "./WorkspaceHeading";

const PULSE: Record<WorkItemState, { label: readonly [string, string]; caption: readonly [string, string] }> = {
  needs_me: { label: ["사람 확인", "NEEDS YOU"], caption: ["잠들기 전에 볼 것", "Before you sleep"] },
  ready: { label: ["오늘 밤 준비됨", "SAFE TONIGHT"], caption: ["추천 엔진의 후보 풀", "Candidate pool"] },
  waiting: { label: ["대기 중", "WAITING"], caption: ["아직 실행 불가", "Not ready to run"] },
  running: { label: ["진행 중", "RUNNING"], caption: ["중복 실행 금지", "No duplicate runs"] },
  review: { label: ["검토 대기", "REVIEW"], caption: ["아침에 확인할 결과", "Morning evidence"] },
};

const ORIGIN_FILTERS: readonly { value: OriginFilter; ko: string; en: string }[] = [
  { value: "all", ko: "모든 근거", en: "All evidence" },
  { value: "inferred_session", ko: "세션 추론", en: "Session inference" },
  { value: "hermes_kanban", ko: "Hermes 작업", en: "Hermes work" },
];

interface BoardViewProps {
  language: Language;
  board: ControlBoard;
  contextIndex: ContextIndex;
  refreshing: boolean;
  onRefresh: () => void;
}

export function BoardView({ language, board, contextIndex, refreshing, onRefresh }: BoardViewProps) {
  const [search, setSearch] = useState("");
  const [origin, setOrigin] = useState<OriginFilter>("all");
  const items = useMemo(
    () => filterItems(board.items, contextIndex, origin, search, language),
    [board.items, contextIndex, origin, search, language],
  );
  const counts = countByState(items);

  return (
    <main className="workspace control-board-workspace">
      <header className="workspace-header">
        <WorkspaceHeading
          caption="CONTROL BOARD"
          title={tx(language, "작업은 어디에 걸려 있나요?", "Where is work waiting?")}
          lede={tx(language,
            "공급자별 세션을 프로젝트 작업으로 묶고, 지금 사람에게 필요한 것과 밤새 맡길 수 있는 것을 분리합니다.",
            "Turn provider sessions into project work, then separate what needs you now from what can move safely overnight.")}
        />
        <div className="workspace-tools">
          <ReadOnlySeal
            title={tx(language, "원본 상태 보존", "SOURCE STATE PRESERVED")}
            note={tx(language, "드래그·수정·실행 없음", "No edits, drags, or runs")}
          />
          <RefreshButton
            label={tx(language, "작업 관제판 새로고침", "Refresh control board")}
            refreshing={refreshing}
            onRefresh={onRefresh}
          />
        </div>
      </header>

      <div className="workspace-scroll board-scroll">
        <section className="board-pulse" aria-label={tx(language, "작업 상태 요약", "Work status summary")}>
          {BOARD_LANES.map((lane) => (
            <div key={lane.state} className={`board-pulse-cell${lane.state === "ready" ? " board-pulse-primary" : ""}`}>
              <span className="board-pulse-count">{counts[lane.state]}</span>
              <span className="board-pulse-label">{tx(language, PULSE[lane.state].label[0], PULSE[lane.state].label[1])}</span>
              <span className="board-pulse-caption">{tx(language, PULSE[lane.state].caption[0], PULSE[lane.state].caption[1])}</span>
            </div>
          ))}
        </section>

        <div className="board-toolbar">
          <input
            type="search"
            className="board-search"
            value={search}
            placeholder={tx(language, "작업, 프로젝트, 담당자 검색", "Search work, project, or owner")}
            aria-label={tx(language, "작업 검색", "Search work")}
            onChange={(event) => setSearch(event.target.value)}
          />
          <div className="board-source-filter" role="group" aria-label={tx(language, "작업 근거 필터", "Evidence source filter")}>
            {ORIGIN_FILTERS.map((entry) => (
              <button
                key={entry.value}
                type="button"
                className={origin === entry.value ? "is-selected" : undefined}
                aria-pressed={origin === entry.value}
                onClick={() => setOrigin(entry.value)}
              >
                {tx(language, entry.ko, entry.en)}
              </button>
            ))}
          </div>
          <span className="board-updated">
            {fill(tx(language, "{time} 갱신", "Updated {time}"), { time: pastRelativeTime(board.generated_at, language) })}
          </span>
        </div>

        {board.warnings.length > 0 ? (
          <Disclosure className="warning-strip" summary={countPhrase(board.warnings.length, language, "근거 제한 {n}개", "{n} evidence limitation", "{n} evidence limitations")} lines={board.warnings} />
        ) : null}
        {contextIndex.warnings.length > 0 ? (
          <Disclosure className="warning-strip" summary={countPhrase(contextIndex.warnings.length, language, "대화 문맥 제한 {n}개", "{n} context limitation", "{n} context limitations")} lines={contextIndex.warnings} />
        ) : null}

        <BoardLanes language={language} label={tx(language, "작업 관제판", "Control board")}>
          {BOARD_LANES.map((lane) => {
            const laneItems = items.filter((item) => item.state === lane.state);
            return (
              <section
                key={lane.state}
                className={`board-lane board-lane--${lane.state}`}
                data-lane={lane.state}
                aria-label={tx(language, lane.title[0], lane.title[1])}
              >
                <header className="board-lane-header">
                  <p className="eyebrow">{lane.eyebrow}</p>
                  <h2 className="board-lane-title">
                    {tx(language, lane.title[0], lane.title[1])}
                    <span className="board-lane-count">{laneItems.length}</span>
                  </h2>
                  <p className="board-lane-description">{tx(language, lane.description[0], lane.description[1])}</p>
                </header>
                <div className="board-lane-body">
                  {laneItems.length === 0 ? (
                    <p className="board-lane-empty">
                      <Lock size={13} aria-hidden="true" />
                      {tx(language, "현재 작업 없음", "No work here")}
                    </p>
                  ) : (
                    laneItems.map((item) => <WorkCard key={item.id} item={item} contextIndex={contextIndex} language={language} />)
                  )}
                </div>
              </section>
            );
          })}
        </BoardLanes>

        <footer className="board-methodology">
          {board.methodology} {contextIndex.methodology}
        </footer>
      </div>
    </main>
  );
}
