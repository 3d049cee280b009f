#!/usr/bin/env python3
# A stand-in for quenda-tunnel's stdio service, one behaviour per run, for the supervisor's tests.
# Run as: stand_in_tunnel.py BEHAVIOUR serve-stdio --state-dir DIR --parent-pid PID [--tor-bin T]
#
# Behaviours of the start: "serve" (a good service), "no_hello", "hello_protocol_2",
# "hello_without_pid", "reply_protocol_2", "die_before_hello", "die_before_reply";
# "ignore_shutdown" serves well but neither answers "shutdown" nor ends for it, nor for SIGTERM
# or SIGHUP.
# Once serving, these methods exist besides "hello" and "shutdown":
#   echo {…}            -> {"cmd", "args", "pid"}
#   slow {"seconds": s} -> sleeps, then answers as echo
#   hold / release      -> hold waits; release answers itself, then the held request
#   emit {"lines": […]} -> writes each text as one raw line (its own line feed added) and answers
#                          nothing, so a waiting request sees what the lines did
#   line {"bytes": n}   -> answers with an event line of exactly n bytes, its line feed included,
#                          then answers the request
#   crlf                -> answers with a line ending in CR LF
#   exit                -> ends at once without answering
#   net.start, devices.list, net.status -> small records; every request line is appended to
#                          requests.log in the state folder
import json
import os
import signal
import sys
import threading
import time

behaviour = sys.argv[1]
if behaviour == "ignore_shutdown":
    signal.signal(signal.SIGTERM, signal.SIG_IGN)
    signal.signal(signal.SIGHUP, signal.SIG_IGN)
args = sys.argv[2:]
state_dir = args[args.index("--state-dir") + 1]
out = sys.stdout.buffer
write_lock = threading.Lock()


def write_line(text, end=b"\n"):
    with write_lock:
        out.write(text.encode() + end)
        out.flush()


def event(name, data):
    write_line(json.dumps({"event": name, "data": data, "ts": "2026-01-01T00:00:00Z"}))


def reply(request_id, result):
    write_line(json.dumps({"id": request_id, "ok": True, "result": result}))


if behaviour == "die_before_hello":
    sys.exit(0)

hello = {"protocol": 1, "version": "0-stand-in", "netlibVersion": "none", "pid": os.getpid()}
if behaviour == "hello_protocol_2":
    hello["protocol"] = 2
if behaviour == "hello_without_pid":
    del hello["pid"]
if behaviour != "no_hello":
    event("note.before", {"n": 1})
    event("hello", hello)

held = []
for raw in sys.stdin.buffer:
    with open(os.path.join(state_dir, "requests.log"), "ab") as log:
        log.write(raw)
    request = json.loads(raw)
    rid, cmd, params = request["id"], request["cmd"], request["args"]
    if cmd == "hello":
        if behaviour == "die_before_reply":
            sys.exit(0)
        reply(rid, {"protocol": 2 if behaviour == "reply_protocol_2" else 1, "capabilities": []})
        event("hello", hello)  # a second hello, which nobody may see
    elif cmd == "shutdown":
        if behaviour == "ignore_shutdown":
            continue
        reply(rid, {})
        sys.exit(0)
    elif cmd == "echo":
        reply(rid, {"cmd": cmd, "args": params, "pid": os.getpid()})
    elif cmd == "slow":
        def answer_later(rid=rid, params=params):
            time.sleep(params["seconds"])
            reply(rid, {"cmd": "slow", "args": params, "pid": os.getpid()})
        threading.Thread(target=answer_later, daemon=True).start()
    elif cmd == "hold":
        held.append(rid)
    elif cmd == "release":
        reply(rid, {"cmd": cmd})
        for earlier in held:
            reply(earlier, {"cmd": "hold"})
        held.clear()
    elif cmd == "emit":
        for line in params["lines"]:
            write_line(line)
    elif cmd == "line":
        frame = '{"event":"big","data":"","ts":"t"}'
        padding = params["bytes"] - len(frame) - 1
        write_line('{"event":"big","data":"' + "a" * padding + '","ts":"t"}')
        reply(rid, {"cmd": cmd})
    elif cmd == "crlf":
        write_line(json.dumps({"id": rid, "ok": True, "result": {"cmd": cmd}}), end=b"\r\n")
    elif cmd == "exit":
        os._exit(3)
    elif cmd == "net.start":
        reply(rid, {"desktop": {"id": "d_stand_in", "name": params.get("desktopName", "")}})
    elif cmd == "devices.list":
        reply(rid, {"devices": [{"id": "dev_1", "name": "Phone", "deviceKey": "k1", "revoked": False}]})
    elif cmd == "net.status":
        reply(rid, {"state": "idle"})
    else:
        write_line(json.dumps({"id": rid, "ok": False,
                               "error": {"code": "unknown_command", "message": cmd, "retryable": False}}))
