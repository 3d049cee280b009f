#!/usr/bin/python3
# Plays two browser pages against a bridge started with --dev-open-bridge: one of this computer
# (Origin http://localhost:5173) is admitted as "open", one of another site gets a 403.
# Usage: open_bridge_phone.py <port>
import asyncio
import json
import sys

import websockets


async def main(port):
    url = f"ws://127.0.0.1:{port}/pty"
    async with websockets.connect(url, origin="http://localhost:5173", open_timeout=10) as phone:
        await phone.send(json.dumps({"type": "hello", "version": 1, "client": "open-bridge-check"}))
        welcome = json.loads(await asyncio.wait_for(phone.recv(), 10))
        if welcome.get("type") != "welcome" or welcome.get("auth") != "open":
            sys.exit(f"a local page got {welcome!r} instead of an open welcome")
        print("ok: a local page is admitted as open")
    try:
        async with websockets.connect(url, origin="http://evil.example", open_timeout=10):
            sys.exit("a page of another site was admitted")
    except websockets.exceptions.InvalidStatusCode as refused:
        if refused.status_code != 403:
            sys.exit(f"a page of another site got HTTP {refused.status_code} instead of 403")
    print("ok: a page of another site gets 403")


asyncio.run(main(int(sys.argv[1])))
