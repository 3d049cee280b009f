#!/usr/bin/python3
# Plays two browser pages against a bridge started with --dev-open-bridge: one of this computer
# (Origin http://localhost:5173) is admitted as "open", starts a shell in ~/Projects, runs ls and
# reads its output and the folder's listing; one of another site gets a 403.
# Usage: open_bridge_phone.py <port>   (~/Projects holds a file named smoke-marker.txt)
import asyncio
import json
import os
import sys

import websockets


async def result_of(phone, call_id, output):
    """The value of call `call_id`; the channel's bytes read meanwhile go to `output`."""
    while True:
        frame = await asyncio.wait_for(phone.recv(), 20)
        if isinstance(frame, bytes):
            output.extend(frame[4:])
            continue
        message = json.loads(frame)
        if message.get("type") == "result" and message.get("id") == call_id:
            if not message["ok"]:
                sys.exit(f"call {call_id} failed: {message['error']}")
            return message["value"]


async def shell_in_projects(phone):
    projects = os.path.join(os.environ["HOME"], "Projects")
    output = bytearray()
    await phone.send(json.dumps({"type": "call", "id": 1, "cmd": "pty_spawn", "args": {
        "onOutput": {"__channel__": 1}, "cwd": projects, "cols": 80, "rows": 24}}))
    terminal = (await result_of(phone, 1, output))["id"]
    await phone.send(json.dumps({"type": "call", "id": 2, "cmd": "pty_write",
                                 "args": {"id": terminal, "data": "ls\n"}}))
    await result_of(phone, 2, output)
    while b"smoke-marker.txt" not in output:
        frame = await asyncio.wait_for(phone.recv(), 20)
        if isinstance(frame, bytes):
            output.extend(frame[4:])
    print("ok: a shell started in ~/Projects runs ls for the page")
    await phone.send(json.dumps({"type": "call", "id": 3, "cmd": "pty_files_list", "args": {"id": terminal}}))
    listing = await result_of(phone, 3, output)
    names = [entry["name"] for entry in listing["entries"]]
    if names != ["smoke-marker.txt"]:
        sys.exit(f"the folder's listing is {listing!r}")
    print("ok: the page lists the shell's folder")
    await phone.send(json.dumps({"type": "call", "id": 4, "cmd": "pty_kill", "args": {"id": terminal}}))
    await result_of(phone, 4, output)


async def main(port):
    url = f"ws://127.0.0.1:{port}/pty"
    async with websockets.connect(url, origin="http://localhost:5173", open_timeout=10) as phone:
        await phone.send(json.dumps({"type": "hello", "version": 1, "client": "open-bridge-check"}))
        welcome = json.loads(await asyncio.wait_for(phone.recv(), 10))
        if welcome.get("type") != "welcome" or welcome.get("auth") != "open":
            sys.exit(f"a local page got {welcome!r} instead of an open welcome")
        print("ok: a local page is admitted as open")
        await shell_in_projects(phone)
    try:
        async with websockets.connect(url, origin="http://evil.example", open_timeout=10):
            sys.exit("a page of another site was admitted")
    except websockets.exceptions.InvalidStatusCode as refused:
        if refused.status_code != 403:
            sys.exit(f"a page of another site got HTTP {refused.status_code} instead of 403")
    print("ok: a page of another site gets 403")


asyncio.run(main(int(sys.argv[1])))
