import { useCallback, useEffect, useMemo, useRef, useState } from "react";
import type { WorkspaceOverview } from "../types/records";
import { hasBridge, loadNightPlanHistory, loadNightRunHistory, loadWorkspaceOverview } from "../commands";
import { nightSignature } from "../lib/nightChanges";
import { viewChanges } from "../lib/viewChanges";
import { errorText } from "../lib/errors";
import { groupSessions, nightAttention, type ProviderFilter } from "../lib/inbox";
import { loadPreferences, savePreferences, type UiPreferences } from "../lib/preferences";
import { BoardView } from "./BoardView";
import { ChatView } from "./ChatView";
import { InboxView } from "./InboxView";
import { Onboarding } from "./Onboarding";
import { OvernightView } from "./overnight/OvernightView";
import { ErrorScreen, StartupScreen } from "./Screens";
import { SettingsView } from "./SettingsView";
import { Sidebar, type ViewId } from "./Sidebar";

type OverviewLoad =
  | { kind: "loading" }
  | { kind: "ready"; overview: WorkspaceOverview }
  | { kind: "error"; message: string };

const OVERVIEW_FAILURE = "로컬 세션 인덱스를 불러오지 못했습니다.";
// How often the nights are looked at for a change that the overview should follow.
const NIGHT_POLL_MS = 20_000;

export function App() {
  const [preferences, setPreferences] = useState<UiPreferences>(loadPreferences);
  const [load, setLoad] = useState<OverviewLoad>({ kind: "loading" });
  const [replay, setReplay] = useState(false);
  const [filter, setFilter] = useState<ProviderFilter>("all");
  const [search, setSearch] = useState("");
  const [view, setView] = useState<ViewId>("chat");
  const [refreshing, setRefreshing] = useState(false);
  const searchRef = useRef<HTMLInputElement | null>(null);
  const language = preferences.language;
  const languageRef = useRef(language);
  languageRef.current = language;

  // One load at a time; a reload asked for while one runs starts once it ends, so what is shown is
  // never older than the last change announced.
  const loading = useRef({ running: false, again: false });
  const reload = useCallback(() => {
    const state = loading.current;
    if (state.running) {
      state.again = true;
      return;
    }
    state.running = true;
    setRefreshing(true);
    loadWorkspaceOverview(languageRef.current)
      .then((overview) => setLoad({ kind: "ready", overview }))
      .catch((failure: unknown) => {
        const message = errorText(failure, OVERVIEW_FAILURE);
        setLoad({ kind: "error", message: message === "" ? OVERVIEW_FAILURE : message });
      })
      .finally(() => {
        state.running = false;
        if (state.again) {
          state.again = false;
          reload();
        } else {
          setRefreshing(false);
        }
      });
  }, []);

  // At start, and again whenever the language changes.
  useEffect(() => {
    reload();
  }, [language, reload]);

  // Whatever the user does that the overview shows (a review, a run started) reads it again at once.
  useEffect(() => viewChanges.follow("overview", reload), [reload]);

  // A night that starts, runs or ends changes the board and the watch: the overview follows it
  // without the refresh button. Only the nights' small records are polled; a failed poll changes nothing.
  useEffect(() => {
    if (!hasBridge()) return undefined;
    let last: string | null = null;
    let alive = true;
    const look = () => {
      Promise.all([loadNightPlanHistory(languageRef.current), loadNightRunHistory(languageRef.current)])
        .then(([plans, runs]) => {
          if (!alive) return;
          const signature = nightSignature(plans, runs);
          if (last !== null && signature !== last) viewChanges.announce("night_moved");
          last = signature;
        })
        .catch(() => undefined);
    };
    look();
    const timer = window.setInterval(look, NIGHT_POLL_MS);
    return () => {
      alive = false;
      window.clearInterval(timer);
    };
  }, []);

  // The document's language follows the interface, so screen readers, hyphenation and line breaking use it.
  useEffect(() => {
    document.documentElement.lang = language;
  }, [language]);

  const changePreferences = useCallback((next: UiPreferences) => {
    setPreferences(next);
    savePreferences(next);
  }, []);

  useEffect(() => {
    const onKey = (event: KeyboardEvent) => {
      if (view !== "inbox") return;
      if (!(event.metaKey || event.ctrlKey) || event.key.toLowerCase() !== "k") return;
      event.preventDefault();
      searchRef.current?.focus();
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, [view]);

  const overview = load.kind === "ready" ? load.overview : null;
  const groups = useMemo(
    () => (overview === null ? null : groupSessions(overview.snapshot.sessions, filter, search, language)),
    [overview, filter, search, language],
  );
  const nightItems = useMemo(
    () => (overview === null ? [] : nightAttention(overview.control_board.items, filter, search, language)),
    [overview, filter, search, language],
  );

  if (load.kind === "loading") return <StartupScreen language={language} />;
  if (load.kind === "error") return <ErrorScreen language={language} message={load.message} onRetry={reload} />;

  const ready = load.overview;
  if (!preferences.onboarding_complete || replay) {
    return (
      <Onboarding
        language={language}
        overview={ready}
        preferences={preferences}
        onChange={changePreferences}
        onComplete={() => {
          changePreferences({ ...preferences, onboarding_complete: true });
          setReplay(false);
          setView("chat");
        }}
      />
    );
  }

  return (
    <div className="app-shell" lang={language}>
      <div className="titlebar-drag" data-drag-region="" aria-hidden="true" />
      <Sidebar
        language={language}
        snapshot={ready.snapshot}
        activeView={view}
        onSelectView={setView}
        filter={filter}
        onSelectFilter={setFilter}
      />
      {view === "chat" ? (
        <ChatView
          language={language}
          overview={ready}
          onSelectView={setView}
          preferences={preferences}
          onChangePreferences={changePreferences}
        />
      ) : null}
      {view === "overnight" ? <OvernightView language={language} /> : null}
      {view === "board" ? (
        <BoardView
          language={language}
          board={ready.control_board}
          contextIndex={ready.context_index}
          refreshing={refreshing}
          onRefresh={reload}
        />
      ) : null}
      {view === "inbox" && groups !== null ? (
        <InboxView
          language={language}
          snapshot={ready.snapshot}
          groups={groups}
          nightItems={nightItems}
          search={search}
          onSearch={setSearch}
          searchRef={searchRef}
          refreshing={refreshing}
          onRefresh={reload}
        />
      ) : null}
      {view === "settings" ? (
        <SettingsView
          language={language}
          preferences={preferences}
          onChange={changePreferences}
          onReplayOnboarding={() => setReplay(true)}
        />
      ) : null}
    </div>
  );
}
