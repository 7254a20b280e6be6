#pragma once

// Fake Codex and Claude Code command lines, written by the tests into a fixture home. Each reads a
// scenario (JSON) from a file beside it and notes what it received in files beside it:
//   <name>.scenario.json   what to do
//   <name>.pids            one line per start: its pid
//   <name>.argv            one line per start: its arguments as a JSON array
//   <name>.in              every line it read on stdin (Codex) or the whole stdin (Claude)

#include <string>
#include <string_view>

namespace keldane::chat::testing {

// What both fakes do first: note the start and read the scenario named after the script.
inline constexpr std::string_view kFakePrologue = R"PY(
import sys, os, json, time, subprocess, select
HERE = os.path.dirname(os.path.abspath(__file__))
NAME = os.path.basename(__file__)
def path(name): return os.path.join(HERE, name)
def note(name, text):
    with open(path(name), 'a') as f:
        f.write(text + '\n')
note(NAME + '.pids', str(os.getpid()))
note(NAME + '.argv', json.dumps(sys.argv[1:]))
try:
    with open(path(NAME + '.scenario.json')) as f:
        S = json.load(f)
except FileNotFoundError:
    S = {}
)PY";

// The app-server and `codex login`. Scenario keys (all optional):
//   "initialize": "silent" (never answers) | {"error": {...}}
//   "account": the value of result.account ("signed_in_marker" replaces it with
//       {"type":"chatgpt","planType":"plus"} once `codex login` has succeeded)
//   "models": the value of result.data for model/list; "model_error": an error member
//   "thread": the value of result.thread; "thread_error": an error member
//   "turn": the value of result.turn
//   "before_turn_response": lines written before the turn/start response
//   "stream": actions after the turn/start response, each one of
//       {"send": value} {"raw": "text"} {"hex": "bytes of one line"} {"big": bytes}
//       {"sleep": seconds} {"exit": code}
//       {"await": id}   (reads until a line with that id arrives; it is noted like every line)
//       {"spawn_sleeper": true} (a grandchild in the same group that sleeps and notes its pid)
//   "login": {"sleep": seconds, "exit": code, "signs_in": true, "linger": seconds after signing in}
inline constexpr std::string_view kFakeCodex = R"PY(

if sys.argv[1:2] == ['login']:
    login = S.get('login', {})
    time.sleep(login.get('sleep', 0))
    if login.get('signs_in'):
        open(path('codex.signed-in'), 'w').close()
    time.sleep(login.get('linger', 0))
    sys.exit(login.get('exit', 0))

out = sys.stdout
def send(value):
    out.write(json.dumps(value) + '\n'); out.flush()
def raw(text):
    out.write(text + '\n'); out.flush()
def read_message():
    line = sys.stdin.readline()
    if not line:
        sys.exit(0)
    note('codex.in', line.rstrip('\n'))
    try:
        return json.loads(line)
    except ValueError:
        return {}
def respond(message, key, value, error_key):
    if error_key in S:
        send({'id': message.get('id'), 'error': S[error_key]})
    else:
        send({'id': message.get('id'), 'result': {key: value}})

def pause(seconds):
    # Like the real server, it ends once its client has closed its input.
    end = time.time() + seconds
    while time.time() < end:
        ready, _, _ = select.select([sys.stdin], [], [], end - time.time())
        if ready:
            line = sys.stdin.readline()
            if not line:
                sys.exit(0)
            note('codex.in', line.rstrip('\n'))

def run_stream():
    for action in S.get('stream', []):
        if 'send' in action: send(action['send'])
        elif 'raw' in action: raw(action['raw'])
        elif 'big' in action: raw('x' * action['big'])
        elif 'hex' in action:
            out.flush(); sys.stdout.buffer.write(bytes.fromhex(action['hex']) + b'\n'); sys.stdout.buffer.flush()
        elif 'sleep' in action: pause(action['sleep'])
        elif 'exit' in action:
            out.flush(); os._exit(action['exit'])
        elif 'await' in action:
            while read_message().get('id') != action['await']:
                pass
        elif 'spawn_sleeper' in action:
            child = subprocess.Popen(['/bin/sleep', '600'])
            note('codex.sleeper', str(child.pid))

while True:
    message = read_message()
    method = message.get('method')
    if method == 'initialize':
        init = S.get('initialize')
        if init == 'silent':
            continue
        if isinstance(init, dict) and 'error' in init:
            send({'id': message.get('id'), 'error': init['error']})
        else:
            send({'id': message.get('id'), 'result': {'userAgent': 'fake'}})
    elif method == 'account/read':
        account = S.get('account')
        if account == 'signed_in_marker':
            account = {'type': 'chatgpt', 'planType': 'plus'} if os.path.exists(path('codex.signed-in')) else None
        send({'id': message.get('id'), 'result': {'account': account, 'requiresOpenaiAuth': True}})
    elif method == 'model/list':
        if 'model_error' in S:
            send({'id': message.get('id'), 'error': S['model_error']})
        else:
            send({'id': message.get('id'), 'result': {'data': S.get('models', [])}})
    elif method in ('thread/start', 'thread/resume'):
        respond(message, 'thread', S.get('thread', {'id': 'thread-1'}), 'thread_error')
    elif method == 'turn/start':
        for line in S.get('before_turn_response', []):
            send(line)
        send({'id': message.get('id'), 'result': {'turn': S.get('turn', {'id': 'turn-1'})}})
        run_stream()
)PY";

// Claude Code. Scenario keys (all optional):
//   "status": a JSON value printed by `auth status --json`; "status_hang": true sleeps instead;
//       "status_sleep": seconds to wait before answering; "status_tail": text printed right after it;
//       "status_linger": seconds to stay after answering
//   "login": as for Codex, for `auth login --claudeai`
//   "lines": the lines a print-mode turn writes (values are written as JSON, texts raw)
//   "turn_sleep": seconds to stay silent after the lines; "turn_exit": its exit status
inline constexpr std::string_view kFakeClaude = R"PY(
args = sys.argv[1:]
if args[:2] == ['auth', 'status']:
    if S.get('status_hang'):
        time.sleep(600)
    time.sleep(S.get('status_sleep', 0))
    status = S.get('status', {'loggedIn': False, 'authMethod': 'none'})
    if os.path.exists(path('claude.signed-in')):
        status = {'loggedIn': True, 'authMethod': 'claude.ai', 'apiProvider': 'firstParty', 'subscriptionType': 'max'}
    print(json.dumps(status) + S.get('status_tail', ''), flush=True)
    time.sleep(S.get('status_linger', 0))
    sys.exit(0 if status.get('loggedIn') else 1)
if args[:2] == ['auth', 'login']:
    login = S.get('login', {})
    time.sleep(login.get('sleep', 0))
    if login.get('signs_in'):
        open(path('claude.signed-in'), 'w').close()
    time.sleep(login.get('linger', 0))
    sys.exit(login.get('exit', 0))
with open(path('claude.in'), 'w') as f:
    f.write(sys.stdin.read())
for line in S.get('lines', []):
    sys.stdout.write((line if isinstance(line, str) else json.dumps(line)) + '\n')
    sys.stdout.flush()
time.sleep(S.get('turn_sleep', 0))
sys.exit(S.get('turn_exit', 0))
)PY";

// A fake's whole script: the prologue, then its own part.
inline std::string fake_script(std::string_view own) { return std::string(kFakePrologue) + std::string(own); }

}  // namespace keldane::chat::testing
