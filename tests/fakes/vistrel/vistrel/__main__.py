"""Serves "/docs" (status 200, naming the version) on 127.0.0.1:8004 until
the process is ended; every other path answers 404."""
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

from vistrel import __version__


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, fmt, *args):
        pass

    def do_GET(self):
        status, body = (200, f"vistrel {__version__} docs\n") if self.path == "/docs" else (404, "not found\n")
        data = body.encode()
        self.send_response(status)
        self.send_header("Content-Type", "text/plain")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)


def main():
    ThreadingHTTPServer.allow_reuse_address = True
    server = ThreadingHTTPServer(("127.0.0.1", 8004), Handler)
    print(f"vistrel {__version__} serving on http://localhost:8004", flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
