#!/usr/bin/env python3
"""A loopback model server for running the real Codex and Claude Code offline in tests.

Usage: model_server.py --log FILE [--reply TEXT] [--port N] [--no-tool-calls]

Binds 127.0.0.1 (port 0 picks a free one), prints "PORT <n>" on its own line once it listens,
then serves until killed. Every request is appended to the log as one JSON line:
{"method", "path", "body"} where body is the parsed JSON (or the raw text).

Answers:
  POST .../v1/responses           Codex's Responses stream (server-sent events)
  POST .../v1/messages            Claude's Messages API, streamed or whole
  POST .../v1/messages/count_tokens
  GET  .../v1/models
  anything else                   404 with a JSON error body

A tool call: when the newest user text holds "KELDANE_TOOL_CALL <name> <json-arguments>" (anywhere
in it, other text may follow the arguments) and the request offers a tool of that name, the model
answers once with that call; the request that carries the tool's result gets the plain reply.
With --no-tool-calls the marker is ignored: a fixture can write a session that holds it.

A model error: when the newest user text holds "KELDANE_MODEL_ERROR <status>", the request is
answered with that HTTP status and a JSON error body, as a provider refusing the request would.

Code mode: with a catalogue model, Codex offers a client's dynamic tools only inside an
"additional_tools" input item, behind its own `exec` tool (declared there as
`tools.<namespace>__<name>(...)`). When the marked tool is not offered directly but `exec`
declares it, the model answers once with an `exec` call whose code calls that tool and returns
its result; the request that carries the `exec` output gets the plain reply.
"""

import argparse
import json
import re
import sys
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

TOOL_MARKER = re.compile(r"KELDANE_TOOL_CALL\s+([A-Za-z0-9_.:-]+)[ \t]*")
ERROR_MARKER = re.compile(r"KELDANE_MODEL_ERROR\s+([45][0-9][0-9])")
ERROR_TEXT = "The loopback model refused this request."
EXEC_DECLARATION = re.compile(r"declare const tools: \{ ([A-Za-z0-9_$]+)\(")

_log_lock = threading.Lock()
_counter_lock = threading.Lock()
_counter = [0]


def next_id(prefix):
    with _counter_lock:
        _counter[0] += 1
        return "%s_%d" % (prefix, _counter[0])


def text_of(content):
    """The plain text of a message's content, in either API's shape."""
    if isinstance(content, str):
        return content
    parts = []
    if isinstance(content, list):
        for part in content:
            if isinstance(part, dict) and isinstance(part.get("text"), str):
                parts.append(part["text"])
    return "\n".join(parts)


def marked_call(last_user_text):
    """The marked tool's name and its JSON arguments, or None when the text holds no marker."""
    match = TOOL_MARKER.search(last_user_text or "")
    if not match:
        return None
    # The arguments are the JSON object right after the name; text may follow it, as when the
    # marker sits inside a longer prompt built around the user's words.
    arguments = "{}"
    try:
        value, _ = json.JSONDecoder().raw_decode(last_user_text, match.end())
        if isinstance(value, dict):
            arguments = json.dumps(value)
    except ValueError:
        pass
    return match.group(1), arguments


def newest_user_text(body):
    """The newest user text of a request in either API's shape."""
    newest = ""
    for entry in (body.get("input") if isinstance(body.get("input"), list) else body.get("messages")) or []:
        if isinstance(entry, dict) and entry.get("role") == "user":
            text = text_of(entry.get("content"))
            if text:
                newest = text
    return newest


def tool_request(last_user_text, offered_names):
    marked = marked_call(last_user_text)
    if not marked or marked[0] not in offered_names:
        return None
    return marked


def exec_declared_tools(items):
    """The nested tools that Codex's `exec` code-mode tool declares in an additional_tools item."""
    declared = set()
    for item in items:
        if not isinstance(item, dict) or item.get("type") != "additional_tools":
            continue
        stack = list(item.get("tools") or [])
        while stack:
            tool = stack.pop()
            if not isinstance(tool, dict):
                continue
            stack.extend(tool.get("tools") or [])
            if tool.get("name") == "exec" and isinstance(tool.get("description"), str):
                declared.update(EXEC_DECLARATION.findall(tool["description"]))
    return declared


def exec_code(declared, name, arguments):
    """The code of an `exec` call of the marked tool, or None when `exec` does not declare it."""
    matches = sorted(d for d in declared if d == name or d.endswith("__" + name))
    if not matches:
        return None
    return "const result = await tools.%s(%s);\ntext(result);\n" % (matches[0], arguments)


def split_reply(text):
    """The reply in a few deltas, so streaming readers see more than one."""
    words = text.split(" ")
    return [w + (" " if i + 1 < len(words) else "") for i, w in enumerate(words)]


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "keldane-loopback-model"

    def log_message(self, fmt, *args):  # quiet: the request log is the record
        pass

    def read_body(self):
        length = int(self.headers.get("Content-Length") or 0)
        raw = self.rfile.read(length) if length else b""
        if self.headers.get("Content-Encoding", "") == "zstd" or not raw:
            return raw.decode("utf-8", "replace")
        try:
            return json.loads(raw)
        except ValueError:
            return raw.decode("utf-8", "replace")

    def record(self, body):
        line = json.dumps({"method": self.command, "path": self.path, "body": body}, ensure_ascii=False)
        with _log_lock:
            with open(self.server.log_path, "a", encoding="utf-8") as log:
                log.write(line + "\n")

    def send_json(self, status, value):
        data = json.dumps(value).encode()
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def start_events(self):
        self.send_response(200)
        self.send_header("Content-Type", "text/event-stream")
        self.send_header("Cache-Control", "no-cache")
        self.send_header("Connection", "close")
        self.end_headers()
        self.close_connection = True

    def event(self, name, data):
        self.wfile.write(("event: %s\ndata: %s\n\n" % (name, json.dumps(data))).encode())
        self.wfile.flush()

    def do_GET(self):
        self.record(None)
        path = self.path.split("?")[0]
        if path.endswith("/v1/models"):
            self.send_json(200, {"object": "list", "data": [
                {"id": "loopback-model", "type": "model", "object": "model", "display_name": "Loopback",
                 "created_at": "2026-01-01T00:00:00Z", "owned_by": "keldane-tests"}],
                "has_more": False, "first_id": "loopback-model", "last_id": "loopback-model"})
            return
        self.send_json(404, {"error": {"type": "not_found", "message": "no such path: " + path}})

    def do_POST(self):
        body = self.read_body()
        self.record(body)
        path = self.path.split("?")[0]
        failing = ERROR_MARKER.search(newest_user_text(body)) if isinstance(body, dict) else None
        if not isinstance(body, dict):
            self.send_json(400, {"error": {"type": "invalid_request", "message": "body is not JSON"}})
        elif failing and not path.endswith("/count_tokens"):
            self.send_json(int(failing.group(1)), {"type": "error", "error": {
                "type": "invalid_request_error", "message": ERROR_TEXT}})
        elif path.endswith("/v1/responses"):
            self.answer_responses(body)
        elif path.endswith("/v1/messages/count_tokens"):
            self.send_json(200, {"input_tokens": 42})
        elif path.endswith("/v1/messages"):
            self.answer_messages(body)
        else:
            self.send_json(404, {"error": {"type": "not_found", "message": "no such path: " + path}})

    # Codex: the Responses API.
    def answer_responses(self, body):
        items = body.get("input") or []
        last = items[-1] if isinstance(items, list) and items else {}
        last_user = ""
        for item in items if isinstance(items, list) else []:
            if isinstance(item, dict) and item.get("role") == "user":
                last_user = text_of(item.get("content"))
        offered = {t.get("name") for t in body.get("tools") or [] if isinstance(t, dict)}
        # A client's dynamic tools come grouped in a namespace; the call names its namespace.
        namespace_of = {}
        for t in body.get("tools") or []:
            if isinstance(t, dict) and t.get("type") == "namespace":
                for inner in t.get("tools") or []:
                    if isinstance(inner, dict) and inner.get("name"):
                        offered.add(inner["name"])
                        namespace_of[inner["name"]] = t.get("name")
        call = None
        code = None
        answered = isinstance(last, dict) and last.get("type") in ("function_call_output", "custom_tool_call_output")
        if self.server.tool_calls and not answered:
            call = tool_request(last_user, offered)
            marked = marked_call(last_user)
            if call is None and marked is not None:
                code = exec_code(exec_declared_tools(items if isinstance(items, list) else []), *marked)
        response_id = next_id("resp")
        model = body.get("model") or "loopback-model"
        base = {"id": response_id, "object": "response", "created_at": 1767225600, "model": model,
                "status": "in_progress", "output": []}
        self.start_events()
        self.event("response.created", {"type": "response.created", "response": base})
        self.event("response.in_progress", {"type": "response.in_progress", "response": base})
        if call:
            item = {"type": "function_call", "id": next_id("fc"), "call_id": next_id("call"),
                    "name": call[0], "arguments": "", "status": "in_progress"}
            if call[0] in namespace_of:
                item["namespace"] = namespace_of[call[0]]
            self.event("response.output_item.added",
                       {"type": "response.output_item.added", "output_index": 0, "item": item})
            self.event("response.function_call_arguments.delta",
                       {"type": "response.function_call_arguments.delta", "item_id": item["id"],
                        "output_index": 0, "delta": call[1]})
            self.event("response.function_call_arguments.done",
                       {"type": "response.function_call_arguments.done", "item_id": item["id"],
                        "output_index": 0, "arguments": call[1]})
            done = dict(item, arguments=call[1], status="completed")
        elif code:
            item = {"type": "custom_tool_call", "id": next_id("ctc"), "call_id": next_id("call"),
                    "name": "exec", "input": "", "status": "in_progress"}
            self.event("response.output_item.added",
                       {"type": "response.output_item.added", "output_index": 0, "item": item})
            self.event("response.custom_tool_call_input.delta",
                       {"type": "response.custom_tool_call_input.delta", "item_id": item["id"],
                        "output_index": 0, "delta": code})
            self.event("response.custom_tool_call_input.done",
                       {"type": "response.custom_tool_call_input.done", "item_id": item["id"],
                        "output_index": 0, "input": code})
            done = dict(item, input=code, status="completed")
        else:
            reply = self.server.reply
            item_id = next_id("msg")
            item = {"type": "message", "id": item_id, "role": "assistant", "status": "in_progress",
                    "content": []}
            self.event("response.output_item.added",
                       {"type": "response.output_item.added", "output_index": 0, "item": item})
            part = {"type": "output_text", "text": "", "annotations": []}
            self.event("response.content_part.added",
                       {"type": "response.content_part.added", "item_id": item_id, "output_index": 0,
                        "content_index": 0, "part": part})
            for delta in split_reply(reply):
                self.event("response.output_text.delta",
                           {"type": "response.output_text.delta", "item_id": item_id, "output_index": 0,
                            "content_index": 0, "delta": delta})
            self.event("response.output_text.done",
                       {"type": "response.output_text.done", "item_id": item_id, "output_index": 0,
                        "content_index": 0, "text": reply})
            full = dict(part, text=reply)
            self.event("response.content_part.done",
                       {"type": "response.content_part.done", "item_id": item_id, "output_index": 0,
                        "content_index": 0, "part": full})
            done = dict(item, status="completed", content=[full])
        self.event("response.output_item.done",
                   {"type": "response.output_item.done", "output_index": 0, "item": done})
        usage = {"input_tokens": 42, "input_tokens_details": {"cached_tokens": 0}, "output_tokens": 7,
                 "output_tokens_details": {"reasoning_tokens": 0}, "total_tokens": 49}
        self.event("response.completed", {"type": "response.completed",
                                          "response": dict(base, status="completed", output=[done],
                                                           usage=usage)})

    # Claude Code: the Messages API.
    def answer_messages(self, body):
        messages = body.get("messages") or []
        last = messages[-1] if messages else {}
        last_is_tool_result = isinstance(last.get("content"), list) and any(
            isinstance(p, dict) and p.get("type") == "tool_result" for p in last["content"])
        last_user = ""
        for message in messages:
            if isinstance(message, dict) and message.get("role") == "user":
                text = text_of(message.get("content"))
                if text:
                    last_user = text
        offered = {t.get("name") for t in body.get("tools") or [] if isinstance(t, dict)}
        call = None if last_is_tool_result or not self.server.tool_calls else tool_request(last_user, offered)
        model = body.get("model") or "loopback-model"
        message_id = next_id("msg")
        usage = {"input_tokens": 42, "output_tokens": 7, "cache_creation_input_tokens": 0,
                 "cache_read_input_tokens": 0}
        if call:
            block = {"type": "tool_use", "id": next_id("toolu"), "name": call[0], "input": json.loads(call[1])}
            stop = "tool_use"
        else:
            block = {"type": "text", "text": self.server.reply}
            stop = "end_turn"
        if not body.get("stream"):
            self.send_json(200, {"id": message_id, "type": "message", "role": "assistant", "model": model,
                                 "content": [block], "stop_reason": stop, "stop_sequence": None,
                                 "usage": usage})
            return
        self.start_events()
        self.event("message_start", {"type": "message_start", "message": {
            "id": message_id, "type": "message", "role": "assistant", "model": model, "content": [],
            "stop_reason": None, "stop_sequence": None, "usage": dict(usage, output_tokens=1)}})
        if call:
            self.event("content_block_start", {"type": "content_block_start", "index": 0,
                                               "content_block": dict(block, input={})})
            self.event("content_block_delta", {"type": "content_block_delta", "index": 0,
                                               "delta": {"type": "input_json_delta", "partial_json": call[1]}})
        else:
            self.event("content_block_start", {"type": "content_block_start", "index": 0,
                                               "content_block": {"type": "text", "text": ""}})
            for delta in split_reply(self.server.reply):
                self.event("content_block_delta", {"type": "content_block_delta", "index": 0,
                                                   "delta": {"type": "text_delta", "text": delta}})
        self.event("content_block_stop", {"type": "content_block_stop", "index": 0})
        self.event("message_delta", {"type": "message_delta",
                                     "delta": {"stop_reason": stop, "stop_sequence": None},
                                     "usage": {"output_tokens": 7}})
        self.event("message_stop", {"type": "message_stop"})


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--log", required=True)
    parser.add_argument("--reply", default="Loopback answer for the test.")
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--no-tool-calls", action="store_true")
    args = parser.parse_args()
    server = ThreadingHTTPServer(("127.0.0.1", args.port), Handler)
    server.daemon_threads = True
    server.log_path = args.log
    server.reply = args.reply
    server.tool_calls = not args.no_tool_calls
    open(args.log, "a").close()
    print("PORT %d" % server.server_address[1], flush=True)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    sys.exit(main())
