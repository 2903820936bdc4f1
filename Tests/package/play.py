#!/usr/bin/python3
"""A person's first minutes with the installed package: opens the page that
tonekey-host printed, lets it talk to the host over its WebSocket as the
page's script does, makes a Note On key, presses and releases it, and reads
the MIDI that arrives at a JACK MIDI monitor (jack_midi_dump) connected to
the plug-in's virtual port. Debian's python3 only: no modules from elsewhere.

    play.py URL DUMP_FILE
"""
import base64
import json
import os
import posixpath
import re
import socket
import struct
import subprocess
import sys
import time
import urllib.error
import urllib.parse
import urllib.request


def fail(text):
    print("play.py: " + text, file=sys.stderr)
    sys.exit(1)


def wait_for(what, check, seconds=20):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        found = check()
        if found:
            return found
        time.sleep(0.1)
    fail("waited %d s for %s" % (seconds, what))


def get(url, cookie=None):
    request = urllib.request.Request(url, headers={"Cookie": cookie} if cookie else {})
    with urllib.request.urlopen(request, timeout=10) as answer:
        return answer.status, answer.headers, answer.read().decode("utf-8")


class PageSocket:
    """The page's side of the socket: masked text frames out, whole
    messages in (pings answered, fragments joined)."""

    def __init__(self, host, port, path, cookie):
        self.sock = socket.create_connection((host, port), timeout=10)
        key = base64.b64encode(os.urandom(16)).decode()
        self.sock.sendall(("GET %s HTTP/1.1\r\nHost: %s:%d\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                           "Sec-WebSocket-Key: %s\r\nSec-WebSocket-Version: 13\r\nOrigin: http://%s:%d\r\n"
                           "Cookie: %s\r\n\r\n" % (path, host, port, key, host, port, cookie)).encode())
        head = b""
        while b"\r\n\r\n" not in head:
            chunk = self.sock.recv(1)
            if not chunk:
                fail("the socket closed during the handshake")
            head += chunk
        if not head.startswith(b"HTTP/1.1 101"):
            fail("the socket was refused: " + head.decode(errors="replace").splitlines()[0])
        self.messages = []

    def _exactly(self, count):
        data = b""
        while len(data) < count:
            chunk = self.sock.recv(count - len(data))
            if not chunk:
                fail("the host closed the socket")
            data += chunk
        return data

    def _send_frame(self, opcode, payload):
        mask = os.urandom(4)
        length = len(payload)
        if length < 126:
            header = struct.pack("!BB", 0x80 | opcode, 0x80 | length)
        elif length < 65536:
            header = struct.pack("!BBH", 0x80 | opcode, 0x80 | 126, length)
        else:
            header = struct.pack("!BBQ", 0x80 | opcode, 0x80 | 127, length)
        masked = bytes(b ^ mask[i % 4] for i, b in enumerate(payload))
        self.sock.sendall(header + mask + masked)

    def send(self, message):
        self._send_frame(0x1, json.dumps(message).encode())

    def _receive(self):
        text = b""
        while True:
            first, second = self._exactly(2)
            length = second & 0x7F
            if length == 126:
                length = struct.unpack("!H", self._exactly(2))[0]
            elif length == 127:
                length = struct.unpack("!Q", self._exactly(8))[0]
            payload = self._exactly(length)
            opcode = first & 0x0F
            if opcode == 0x9:
                self._send_frame(0xA, payload)
            elif opcode == 0x8:
                fail("the host closed the socket")
            elif opcode in (0x0, 0x1):
                text += payload
                if first & 0x80:
                    return json.loads(text)

    def wait_for(self, what, check, seconds=20):
        for message in self.messages:
            if check(message):
                return message
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            self.sock.settimeout(max(0.1, deadline - time.monotonic()))
            try:
                message = self._receive()
            except socket.timeout:
                break
            self.messages.append(message)
            if check(message):
                return message
        fail("waited %d s for %s" % (seconds, what))

    def close(self):
        self._send_frame(0x8, struct.pack("!H", 1000))
        self.sock.close()


def page_modules(origin, cookie):
    """app.js and every module it imports, followed as the browser does: each
    must come as JavaScript."""
    seen, waiting = set(), ["/app.js"]
    while waiting:
        path = waiting.pop()
        if path in seen:
            continue
        seen.add(path)
        try:
            status, headers, body = get(origin + path, cookie)
        except urllib.error.HTTPError as error:
            fail("%s did not load: %d" % (path, error.code))
        if status != 200 or not headers["Content-Type"].startswith("text/javascript"):
            fail("%s did not load as JavaScript: %s" % (path, headers["Content-Type"]))
        folder = posixpath.dirname(path)
        waiting += [posixpath.normpath(posixpath.join(folder, name))
                    for name in re.findall(r"^import .* from '(\./[^']+)';$", body, re.M)]
    return seen


def jack_ports():
    listing = subprocess.run(["jack_lsp", "-p"], capture_output=True, text=True).stdout.splitlines()
    return {name: props for name, props in zip(listing[0::2], listing[1::2])}


def dumped(dump_file):
    """The MIDI bytes jack_midi_dump printed, one message a line ("91 40 5a")."""
    with open(dump_file) as dump:
        return [m.group(1).strip() for m in (re.match(r"\s*\d+: ((?:[0-9a-f]{2} ?)+)", line) for line in dump) if m]


def main():
    url, dump_file = sys.argv[1], sys.argv[2]
    address = urllib.parse.urlsplit(url)

    # The page and everything it loads, as the browser fetches it.
    status, headers, body = get(url)
    if status != 200 or "<title>Tonekey</title>" not in body:
        fail("the page did not load: %d" % status)
    cookie = headers["Set-Cookie"].split(";")[0]
    origin = "%s://%s" % (address.scheme, address.netloc)
    for path in ["/app.js", "/style.css", "/plugin/en.json"]:
        if get(origin + path, cookie)[0] != 200:
            fail(path + " did not load")
    print("page modules: " + " ".join(sorted(page_modules(origin, cookie))))
    manifest = json.loads(get(origin + "/plugin/manifest.json", cookie)[2])
    if manifest["id"] != "org.tonekey.midi":
        fail("not the installed manifest: " + manifest["id"])

    page = PageSocket(address.hostname, address.port, "/socket", cookie)
    snapshot = page.wait_for("the snapshot", lambda m: m.get("type") == "snapshot")
    # The plug-in opens its ports once a key appears and it has asked for
    # the global settings.
    page.send({"type": "assign", "row": 0, "column": 0, "action": "org.tonekey.midi.noteon"})
    key = page.wait_for("the new key", lambda m: m.get("type") == "key" and m["key"].get("row") == 0)
    context = key["key"]["context"]
    port = "RtMidi client:" + snapshot["globalSettings"]["portName"]
    wait_for("the plug-in's port " + port, lambda: "output" in jack_ports().get(port, ""))

    monitor = subprocess.Popen(["stdbuf", "-oL", "jack_midi_dump"], stdout=open(dump_file, "w"),
                               stderr=subprocess.STDOUT)
    try:
        wait_for("jack_midi_dump's port", lambda: "midi-monitor:input" in jack_ports())
        connect = subprocess.run(["jack_connect", port, "midi-monitor:input"], capture_output=True, text=True)
        if connect.returncode != 0:
            fail("jack_connect: " + connect.stderr)

        # Channel 2, note 64, velocity 90, note off on release.
        page.send({"type": "settings", "context": context,
                   "settings": {"statusByte": 145, "dataByte1": 64, "dataByte2": 90, "noteOffMode": 2}})
        page.send({"type": "press", "context": context})
        wait_for("the note on", lambda: dumped(dump_file))
        page.send({"type": "release", "context": context})
        wait_for("the note off", lambda: len(dumped(dump_file)) >= 2)
        time.sleep(0.3)
        received = dumped(dump_file)
        if received != ["91 40 5a", "91 40 00"]:
            fail("MIDI received: %s" % received)
        errors = [m for m in page.messages if m.get("type") == "error"]
        if errors:
            fail("the host refused: %s" % errors)
        print("MIDI received: " + ", ".join(received))
        page.close()
    finally:
        monitor.terminate()
        monitor.wait()


main()
