#!/usr/bin/env python3
"""A scripted HTTP server on 127.0.0.1 for the updater's tests.

Usage: update_server.py FOLDER
Writes the chosen port to FOLDER/port, then answers GET requests from FOLDER/routes.json, read
afresh for every request: {"/path": {"status": 200, "body_file": "...", "body_text": "...",
"generate": bytes, "chunked": false, "stall": false, "reset_after": bytes}}. A path without a
route is a 404. Every request line and user agent is appended to FOLDER/requests.log.
"""
import json
import os
import socket
import struct
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

FOLDER = sys.argv[1]
PATTERN = bytes(range(256)) * 4096  # 1 MiB of a fixed pattern for generated bodies


def routes():
    try:
        with open(os.path.join(FOLDER, "routes.json"), encoding="utf-8") as f:
            return json.load(f)
    except FileNotFoundError:
        return {}


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_GET(self):
        with open(os.path.join(FOLDER, "requests.log"), "a", encoding="utf-8") as log:
            log.write(f"GET {self.path} {self.headers.get('User-Agent', '')}\n")
        route = routes().get(self.path)
        if route is None:
            route = {"status": 404, "body_text": "not found"}
        if route.get("stall"):
            time.sleep(3600)  # connected, and no answer ever comes
            return
        body = self.body(route)
        status = route.get("status", 200)
        self.send_response(status)
        self.send_header("Content-Type", route.get("content_type", "application/octet-stream"))
        chunked = route.get("chunked", False)
        length = body[1]
        if chunked:
            self.send_header("Transfer-Encoding", "chunked")
        else:
            self.send_header("Content-Length", str(length))
        self.end_headers()
        reset_after = route.get("reset_after")
        sent = 0
        for piece in body[0]:
            if reset_after is not None and sent + len(piece) >= reset_after:
                piece = piece[: reset_after - sent]
                self.write(piece, chunked)
                self.reset()
                return
            self.write(piece, chunked)
            sent += len(piece)
        if chunked:
            self.wfile.write(b"0\r\n\r\n")
        self.wfile.flush()

    def body(self, route):
        if "generate" in route:
            size = int(route["generate"])

            def pieces():
                left = size
                while left > 0:
                    n = min(left, len(PATTERN))
                    yield memoryview(PATTERN)[:n]
                    left -= n

            return pieces(), size
        if "body_file" in route:
            with open(route["body_file"], "rb") as f:
                data = f.read()
        else:
            data = route.get("body_text", "").encode("utf-8")
        return [data[i : i + 65536] for i in range(0, len(data), 65536)], len(data)

    def write(self, piece, chunked):
        if not piece:
            return
        if chunked:
            self.wfile.write(b"%x\r\n" % len(piece))
            self.wfile.write(piece)
            self.wfile.write(b"\r\n")
        else:
            self.wfile.write(piece)

    def reset(self):
        self.wfile.flush()
        # An abortive close: the client sees a reset, not a clean end.
        self.connection.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        os.close(self.connection.detach())


class Server(ThreadingHTTPServer):
    daemon_threads = True

    def handle_error(self, request, client_address):
        pass  # resets and clients that hang up are part of the script


def main():
    server = Server(("127.0.0.1", 0), Handler)
    port_file = os.path.join(FOLDER, "port")
    with open(port_file + ".tmp", "w", encoding="utf-8") as f:
        f.write(str(server.server_address[1]))
    os.rename(port_file + ".tmp", port_file)
    server.serve_forever()


if __name__ == "__main__":
    main()
