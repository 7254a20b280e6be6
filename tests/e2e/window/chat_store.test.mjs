// The operator chat store as the page reads it: conversations written into the store that a
// first start created come back through the bridge with their messages.

import assert from 'node:assert/strict';
import { existsSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, test } from 'node:test';
import { runSql } from './agent_stores.mjs';
import { invoke, makeFixtureHome, openWindow, startDisplay } from './harness.mjs';

let display;
let home;
let window;

before(async () => {
  display = await startDisplay();
  home = makeFixtureHome();
  window = await openWindow({ display: display.display, home });
});

after(async () => {
  await window?.close();
  await display?.stop();
  home?.remove();
});

// The store's own time form: UTC with a numeric offset.
const storeTime = (minutesAgo) =>
  new Date(Date.now() - minutesAgo * 60_000).toISOString().replace(/\.\d{3}Z$/, '+00:00');

function insertSession(row) {
  return ['INSERT INTO operator_chat_sessions (id, title, provider, native_session_id, model, effort, status, '
    + 'created_at, updated_at, last_error, run_owner_pid, run_owner_start_time) '
    + 'VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)',
  [row.id, row.title, row.provider, row.native_session_id, row.model, row.effort, row.status, row.created_at,
    row.updated_at, row.last_error, row.run_owner_pid ?? null, row.run_owner_start_time ?? null]];
}

function insertMessage(row, toolsJson) {
  return ['INSERT INTO operator_chat_messages (id, session_id, role, content, route_label, tools_json, '
    + 'suggested_view, created_at, sequence) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)',
  [row.id, row.session_id, row.role, row.content, row.route_label, toolsJson, row.suggested_view, row.created_at,
    row.sequence]];
}

test('a conversation written into the store reads back with its messages in order', async () => {
  const store = join(home.env.XDG_DATA_HOME, 'keldane', 'operator-chat.sqlite3');
  assert.equal(existsSync(store), true, 'the first start creates the chat store');

  const session = {
    id: 'chat-1765000000000000-4242-1', title: '오늘 밤 "heron-api" 작업 정리',
    provider: 'claude_subscription', native_session_id: 'a0c1e2f3-native', model: 'claude-opus-4-5',
    effort: 'high', status: 'idle', created_at: storeTime(30), updated_at: storeTime(10), last_error: null,
  };
  const trace = { tool: 'load_control_board', label: '작업 관제판 읽기', summary: '카드 4개', success: true };
  const message = (sequence, role, content, extra = {}) => ({
    id: `message-${sequence}`, session_id: session.id, role, content, route_label: null, tools: [],
    suggested_view: null, created_at: storeTime(30 - sequence), sequence, read_error: null, ...extra,
  });
  const messages = [
    message(1, 'user', '오늘 밤 heron-api 작업을 정리해 줘.\n줄바꿈 \\ 백슬래시 </script>'),
    message(2, 'assistant', 'heron-api는 커서 페이지네이션이 진행 중입니다.',
      { route_label: 'Claude · claude-opus-4-5', tools: [trace], suggested_view: 'board' }),
    message(3, 'assistant', 'Traces that no longer read cost the message its traces, marked.',
      { read_error: '도구 기록의 형식이 맞지 않아 읽을 수 없습니다 (column 5: unexpected end of input at line 1 column 23)' }),
  ];
  // A turn left running by a process that is not its owner any more (same id, another start).
  const abandoned = {
    id: 'chat-1765000000000000-4242-2', title: 'Abandoned turn', provider: 'codex_subscription',
    native_session_id: null, model: null, effort: null, status: 'running', created_at: storeTime(40),
    updated_at: storeTime(20), last_error: null, run_owner_pid: process.pid, run_owner_start_time: 1,
  };

  runSql(store, [
    insertSession(session),
    insertSession(abandoned),
    // Written out of order: the store answers by sequence.
    insertMessage(messages[2], '{"not": "a trace list"'),
    insertMessage(messages[0], '[]'),
    insertMessage(messages[1], JSON.stringify([trace])),
  ]);

  const listed = await invoke(window.driver, 'load_operator_chat_sessions', {});
  assert.equal(listed.error, undefined, listed.error);
  assert.deepEqual(listed.ok.map((s) => [s.id, s.status]), [[abandoned.id, 'failed'], [session.id, 'idle']]);
  assert.equal(listed.ok[0].last_error, 'The app stopped before this turn completed.');

  const { run_owner_pid: _pid, run_owner_start_time: _start, ...sessionFields } = session;
  const loaded = await invoke(window.driver, 'load_operator_chat_session', { sessionId: session.id });
  assert.deepEqual(loaded, {
    ok: {
      session: { ...sessionFields, message_count: 3, last_message: messages[2].content, read_error: null },
      messages,
    },
  });

  assert.deepEqual(await invoke(window.driver, 'load_operator_chat_session', { sessionId: 'chat-missing' }),
    { error: '저장된 대화를 찾지 못했습니다.' });
});
