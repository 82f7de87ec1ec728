"""A loopback HTTPS server for the download tests.

Usage: https_server.py CERT KEY FOLDER. Prints its port on the first line of standard output.
GET /files/NAME serves FOLDER/NAME; GET /stall/NAME sends half of it and then nothing;
GET /trickle/NAME sends it a byte every 100 ms; anything else answers 404. It ends when its standard input closes.
"""
import http.server
import os
import ssl
import sys
import threading
import time

cert, key, folder = sys.argv[1:4]


class Handler(http.server.BaseHTTPRequestHandler):
    def log_message(self, *args):
        pass

    def do_GET(self):
        parts = self.path.split("/")
        if len(parts) != 3 or parts[1] not in ("files", "stall", "trickle"):
            self.send_error(404)
            return
        path = os.path.join(folder, os.path.basename(parts[2]))
        if not os.path.isfile(path):
            self.send_error(404)
            return
        with open(path, "rb") as f:
            body = f.read()
        self.send_response(200)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if parts[1] == "files":
            self.wfile.write(body)
            return
        if parts[1] == "trickle":
            try:
                for byte in body:
                    self.wfile.write(bytes([byte]))
                    self.wfile.flush()
                    time.sleep(0.1)
            except OSError:
                pass
            return
        self.wfile.write(body[: len(body) // 2])
        self.wfile.flush()
        time.sleep(30)


server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
server.daemon_threads = True
context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(cert, key)
server.socket = context.wrap_socket(server.socket, server_side=True)
print(server.server_address[1], flush=True)
threading.Thread(target=server.serve_forever, daemon=True).start()
sys.stdin.read()
