#!/usr/bin/env python3
"""An independent WebRTC offerer for the interop test of WebRtcPeer's answering role.

Protocol: one JSON object per line. Written to stdout:
  {"type":"offer","sdp":...}
  {"type":"open","label":L}
  {"type":"received","label":L,"kind":"text"|"binary","size":n,"data":text-or-hex}
Read from stdin:
  {"type":"answer","sdp":...}
  {"type":"candidate","candidate":"a=candidate:...","sdpMid":mid}
  {"type":"send","label":L,"text":...} or {"type":"send","label":L,"hex":...}
  {"type":"quit"}
On its own, once every channel is open, it sends one text and one binary message on each of
them and then a "clipboard-sync" message whose text is 131072 bytes long.
"""

import asyncio
import json
import sys

from aiortc import RTCPeerConnection, RTCSessionDescription
from aiortc.sdp import candidate_from_sdp

CHANNELS = [
    ("input", dict(ordered=False, maxRetransmits=0)),
    ("encoded-video", dict(ordered=False, maxRetransmits=0)),
    ("file-transfer", {}),
    ("control-recovery", {}),
    ("cursor-shape", {}),
    ("clipboard", {}),
]
CLIPBOARD_TEXT_BYTES = 131072


def emit(message):
    sys.stdout.write(json.dumps(message) + "\n")
    sys.stdout.flush()


async def main():
    pc = RTCPeerConnection()
    channels = {}
    opened = set()
    everything_open = asyncio.Event()

    def watch(label, channel):
        @channel.on("open")
        def on_open():
            opened.add(label)
            emit({"type": "open", "label": label})
            if len(opened) == len(CHANNELS):
                everything_open.set()

        @channel.on("message")
        def on_message(message):
            if isinstance(message, str):
                emit({"type": "received", "label": label, "kind": "text",
                      "size": len(message.encode()), "data": message})
            else:
                emit({"type": "received", "label": label, "kind": "binary",
                      "size": len(message), "data": message.hex()})

    for label, options in CHANNELS:
        channels[label] = pc.createDataChannel(label, **options)
        watch(label, channels[label])
    # A label the answerer does not know: it must release it and carry on.
    pc.createDataChannel("bogus")

    await pc.setLocalDescription(await pc.createOffer())
    emit({"type": "offer", "sdp": pc.localDescription.sdp})

    async def greet():
        await everything_open.wait()
        for label, _ in CHANNELS:
            channels[label].send(json.dumps({"type": "hello", "label": label}))
            channels[label].send(bytes([len(label)]) * 100)
        channels["clipboard"].send(json.dumps(
            {"type": "clipboard-sync", "text": "c" * CLIPBOARD_TEXT_BYTES}))

    greeting = asyncio.ensure_future(greet())
    loop = asyncio.get_running_loop()
    reader = asyncio.StreamReader()
    await loop.connect_read_pipe(lambda: asyncio.StreamReaderProtocol(reader), sys.stdin)
    while True:
        line = await reader.readline()
        if not line:
            break
        command = json.loads(line)
        kind = command.get("type")
        if kind == "answer":
            await pc.setRemoteDescription(RTCSessionDescription(command["sdp"], "answer"))
        elif kind == "candidate":
            text = command["candidate"]
            if text.startswith("a="):
                text = text[2:]
            candidate = candidate_from_sdp(text.split(":", 1)[1])
            candidate.sdpMid = command.get("sdpMid")
            await pc.addIceCandidate(candidate)
        elif kind == "send":
            channel = channels[command["label"]]
            if "hex" in command:
                channel.send(bytes.fromhex(command["hex"]))
            else:
                channel.send(command["text"])
        elif kind == "quit":
            break
    greeting.cancel()
    await pc.close()


if __name__ == "__main__":
    asyncio.run(main())
