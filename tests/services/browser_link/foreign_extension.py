"""A stand-alone extension stand-in written with another WebSocket library.

Usage: foreign_extension.py PORT URL
Connects with a browser-extension Origin, reports URL as an open browser tab, waits for the
application's first message, asks for a refresh and prints every message it receives, one JSON
text per line, until "refresh_done".
"""
import asyncio
import json
import sys

import websockets


async def main(port, url):
    async with websockets.connect(
        f"ws://127.0.0.1:{port}/", origin="chrome-extension://abcdefghijklmnopabcdefghijklmnop"
    ) as ws:
        await ws.send(json.dumps({"type": "extension_connected"}))
        await ws.send(json.dumps({"type": "pull_tabs_response",
                                  "tabs": [{"url": url, "workspaceId": 1}]}))
        print(await asyncio.wait_for(ws.recv(), 20), flush=True)
        await ws.send(json.dumps({"type": "request_refresh"}))
        while True:
            text = await asyncio.wait_for(ws.recv(), 20)
            print(text, flush=True)
            if json.loads(text).get("type") == "refresh_done":
                return


asyncio.run(main(int(sys.argv[1]), sys.argv[2]))
