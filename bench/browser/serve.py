#!/usr/bin/python3
"""The browser peer's loopback server (bench/browser_call.sh starts it).

Serves the call page, its recorder and the far end's WAV on 127.0.0.1, and
takes back what the page posts: /log lines into the log, /state into the
state file, /error (the page failed) and /result (the recording, written to
the tap file), after which it ends. Writes the port it listens on to the
port file once it listens. Everything the page sends is data: written to
files we name, never interpreted.

Usage: serve.py PAGE_DIR FAR.wav TAP.wav STATE_FILE LOG_FILE PORT_FILE
"""
import http.server
import os
import sys

page_dir, far_wav, tap_wav, state_file, log_file, port_file = sys.argv[1:7]
files = {
    "/page.html": (os.path.join(page_dir, "page.html"), "text/html"),
    "/recorder.js": (os.path.join(page_dir, "recorder.js"), "text/javascript"),
    "/far.wav": (far_wav, "audio/wav"),
}
done = {"status": None}


class Handler(http.server.BaseHTTPRequestHandler):
    def log_message(self, fmt, *args):  # requests are not worth a line each
        pass

    def do_GET(self):
        path = self.path.split("?", 1)[0]
        if path not in files:
            self.send_error(404)
            return
        name, kind = files[path]
        with open(name, "rb") as f:
            body = f.read()
        try:
            self.send_response(200)
            self.send_header("Content-Type", kind)
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)
        except (BrokenPipeError, ConnectionResetError):
            # A media element may drop a fetch and ask again.
            pass

    def do_POST(self):
        length = int(self.headers.get("Content-Length", "0"))
        body = self.rfile.read(length)
        path = self.path
        if path == "/result":
            with open(tap_wav + ".part", "wb") as f:
                f.write(body)
            os.replace(tap_wav + ".part", tap_wav)
            done["status"] = 0
        elif path in ("/log", "/error", "/state"):
            # Printable text only, one line per message.
            text = body.decode("utf-8", "replace")
            text = "".join(c if c.isprintable() else "?" for c in text.replace("\n", " | "))
            with open(log_file, "a") as f:
                f.write(("page error: " if path == "/error" else "") + text + "\n")
            if path == "/state":
                with open(state_file, "w") as f:
                    f.write(text + "\n")
            if path == "/error":
                done["status"] = 1
        else:
            self.send_error(404)
            return
        self.send_response(204)
        self.end_headers()


server = http.server.HTTPServer(("127.0.0.1", 0), Handler)
with open(port_file + ".part", "w") as f:
    f.write(str(server.server_address[1]) + "\n")
os.replace(port_file + ".part", port_file)
while done["status"] is None:
    server.handle_request()
sys.exit(done["status"])
