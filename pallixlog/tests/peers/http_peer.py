#!/usr/bin/env python3
"""A local upload server for the web sender's tests.

Listens on 127.0.0.1 at a free port, or at the port given with --port
(printed as the first line of stdout), optionally over TLS. Every POST is
kept in the folder given: "request" (the request line and the headers),
"body.bin" (the raw body), and the body as Python's email package parses
it: "parts.txt" (one line per part: field name, file name, content type,
separated by tabs) and "part_<i>.bin" (each part's payload). The answer
is read from the folder's "reply" file when it exists: first line
"<status> <reason>", the rest the body; else 200 with an empty body.
"""
import argparse
import email.parser
import email.policy
import http.server
import os
import ssl
import sys


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--dir", required=True)
    ap.add_argument("--cert")
    ap.add_argument("--key")
    ap.add_argument("--port", type=int, default=0)
    args = ap.parse_args()
    folder = args.dir

    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, *a):
            pass

        def do_POST(self):
            length = int(self.headers.get("Content-Length", "0"))
            body = self.rfile.read(length)
            with open(os.path.join(folder, "request"), "w", encoding="utf-8") as f:
                f.write("%s %s\n" % (self.command, self.path))
                for name, value in self.headers.items():
                    f.write("%s: %s\n" % (name, value))
            with open(os.path.join(folder, "body.bin"), "wb") as f:
                f.write(body)
            ctype = self.headers.get("Content-Type", "")
            msg = email.parser.BytesParser(policy=email.policy.HTTP).parsebytes(
                b"Content-Type: " + ctype.encode() + b"\r\n\r\n" + body)
            with open(os.path.join(folder, "parts.txt"), "w", encoding="utf-8") as f:
                if msg.is_multipart():
                    for i, part in enumerate(msg.iter_parts()):
                        name = part.get_param("name", header="content-disposition") or ""
                        filename = part.get_param("filename", header="content-disposition") or ""
                        f.write("%s\t%s\t%s\n" % (name, filename, part.get_content_type()))
                        with open(os.path.join(folder, "part_%d.bin" % i), "wb") as p:
                            p.write(part.get_payload(decode=True) or b"")
            status, reason, reply = 200, "OK", b""
            reply_file = os.path.join(folder, "reply")
            if os.path.exists(reply_file):
                with open(reply_file, "rb") as f:
                    first, _, reply = f.read().partition(b"\n")
                code, _, reason = first.decode().strip().partition(" ")
                status = int(code)
            self.send_response(status, reason)
            if status == 302:
                self.send_header("Location", "/elsewhere")
            self.send_header("Content-Length", str(len(reply)))
            self.end_headers()
            self.wfile.write(reply)

    server = http.server.HTTPServer(("127.0.0.1", args.port), Handler)
    if args.cert:
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(args.cert, args.key)
        server.socket = ctx.wrap_socket(server.socket, server_side=True)
    print(server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    sys.exit(main())
