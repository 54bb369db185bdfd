#!/usr/bin/env python3
"""The demo's stand-in for the site's crash-report upload endpoint.

scripts/run points the demo site's ErrorReporting.ini at this server, so the
crash reports the service's exception logger sends during the demo stay on
this machine. Listens on 127.0.0.1 at a free port and prints the port as the
first line of standard output. Every file uploaded by a POST is saved in the
folder given, numbered in arrival order ("0001-<file name>"); the fields
that come with it are appended to "fields.txt". Every POST is answered 200.
"""
import argparse
import email.parser
import email.policy
import http.server
import os
import re
import sys
import threading
import zipfile

# The site's zip password for report attachments.
ZIP_PASSWORD = b"{7D3E5A91-4C2B-4F08-9A6D-1E5B3C7F2A40}"


def print_messages(folder):
    for name in sorted(os.listdir(folder)):
        if not name.endswith(".pxp"):
            continue
        try:
            with zipfile.ZipFile(os.path.join(folder, name)) as z:
                text = z.read("BugReport.px", pwd=ZIP_PASSWORD).decode("utf-8-sig", "replace")
        except (OSError, KeyError, RuntimeError, zipfile.BadZipFile) as e:
            print("(unreadable)\t%s: %s" % (name, e))
            continue
        fields = {}
        for line in text.splitlines():
            for key, label in (("type", "2.5 Type"), ("message", "2.6 Message")):
                if line.strip().startswith(label) and key not in fields:
                    fields[key] = line.split(":", 1)[1].strip() if ":" in line else ""
        print("%s\t%s" % (fields.get("type", "?"), fields.get("message", "")))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--dir", required=True)
    ap.add_argument("--messages", action="store_true")
    args = ap.parse_args()
    folder = args.dir
    if args.messages:
        print_messages(folder)
        return 0
    os.makedirs(folder, exist_ok=True)
    lock = threading.Lock()

    def next_number():
        taken = [int(m.group(1)) for m in (re.match(r"(\d{4})-", n) for n in os.listdir(folder)) if m]
        return max(taken, default=0) + 1

    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, *a):
            pass

        def do_POST(self):
            length = int(self.headers.get("Content-Length", "0"))
            body = self.rfile.read(length)
            head = "Content-Type: %s\r\n\r\n" % self.headers.get("Content-Type", "")
            message = email.parser.BytesParser(policy=email.policy.default).parsebytes(head.encode() + body)
            with lock:
                fields = []
                for part in message.iter_parts() if message.is_multipart() else []:
                    payload = part.get_payload(decode=True) or b""
                    name = part.get_filename()
                    if name:
                        safe = os.path.basename(name.replace("\\", "/")) or "report"
                        path = os.path.join(folder, "%04d-%s" % (next_number(), safe))
                        with open(path, "wb") as f:
                            f.write(payload)
                    else:
                        field = part.get_param("name", header="content-disposition") or ""
                        fields.append("%s=%s" % (field, payload.decode("utf-8", "replace")))
                if fields:
                    with open(os.path.join(folder, "fields.txt"), "a", encoding="utf-8") as f:
                        f.write("\t".join(fields) + "\n")
            self.send_response(200)
            self.send_header("Content-Length", "0")
            self.end_headers()

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    print(server.server_address[1], flush=True)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass
    return 0


if __name__ == "__main__":
    sys.exit(main())
