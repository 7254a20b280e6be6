// Rows of the chat store as the app writes them, for tests that put conversations into it.

// The store's own time form: UTC with a numeric offset.
export const storeTime = (minutesAgo) =>
  new Date(Date.now() - minutesAgo * 60_000).toISOString().replace(/\.\d{3}Z$/, '+00:00');

// A conversation of one user message, `minutesAgo` old.
export function conversation(id, title, minutesAgo, question) {
  return [
    ['INSERT INTO operator_chat_sessions (id, title, provider, native_session_id, model, effort, status, created_at, '
      + "updated_at, last_error) VALUES (?, ?, 'codex_subscription', NULL, NULL, NULL, 'idle', ?, ?, NULL)",
    [id, title, storeTime(minutesAgo + 5), storeTime(minutesAgo)]],
    ['INSERT INTO operator_chat_messages (id, session_id, role, content, route_label, tools_json, suggested_view, '
      + "created_at, sequence) VALUES (?, ?, 'user', ?, NULL, '[]', NULL, ?, 1)",
    [`${id}-1`, id, question, storeTime(minutesAgo)]],
  ];
}
