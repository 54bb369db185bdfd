#!/usr/bin/env python3
"""A local SMTP server for the mail delivery tests (aiosmtpd).

Listens on 127.0.0.1 at a free port (printed as the first line of stdout)
and accepts every message without authentication. Message <i> (counted
from 0) is kept in the folder given as "msg_<i>.eml" (the raw message),
"msg_<i>.txt" (lines "from: <envelope sender>", one "rcpt: <recipient>"
per envelope recipient, "subject: <decoded subject>", then one
"attachment: <file name>" per attachment) and "msg_<i>_att_<j>.bin" (the
decoded bytes of attachment j).
"""
import argparse
import asyncio
import email
import email.policy
import os
import sys

from aiosmtpd.smtp import SMTP


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--dir", required=True)
    args = ap.parse_args()
    folder = args.dir

    class Handler:
        count = 0

        async def handle_DATA(self, server, session, envelope):
            i = Handler.count
            Handler.count += 1
            raw = envelope.original_content or envelope.content
            if isinstance(raw, str):
                raw = raw.encode("utf-8", "surrogateescape")
            base = os.path.join(folder, "msg_%d" % i)
            with open(base + ".eml", "wb") as f:
                f.write(raw)
            msg = email.message_from_bytes(raw, policy=email.policy.default)
            lines = ["from: %s" % envelope.mail_from]
            lines += ["rcpt: %s" % r for r in envelope.rcpt_tos]
            lines.append("subject: %s" % (msg["Subject"] or ""))
            for j, part in enumerate(msg.iter_attachments()):
                lines.append("attachment: %s" % (part.get_filename() or ""))
                with open("%s_att_%d.bin" % (base, j), "wb") as f:
                    f.write(part.get_payload(decode=True) or b"")
            # The summary is written last: its presence means the message
            # is complete.
            with open(base + ".txt", "w", encoding="utf-8") as f:
                f.write("\n".join(lines) + "\n")
            return "250 OK"

    async def serve():
        loop = asyncio.get_running_loop()
        handler = Handler()
        server = await loop.create_server(
            lambda: SMTP(handler, hostname="peer.test", enable_SMTPUTF8=True), "127.0.0.1", 0)
        print(server.sockets[0].getsockname()[1], flush=True)
        await server.serve_forever()

    asyncio.run(serve())


if __name__ == "__main__":
    sys.exit(main())
