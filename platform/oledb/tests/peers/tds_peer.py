#!/usr/bin/env python3
# A scripted TDS 7.4 responder for the tests of the SQL Server road (unixODBC
# and FreeTDS). It listens on 127.0.0.1 at a free port, prints the port as its
# first line, and serves one connection after another until it is stopped.
#
#   tds_peer.py SCRIPT.json LOG.txt
#
# Every request it receives becomes one line of LOG (UTF-8; newlines in texts
# written as \n), so that tests can assert on what the driver sent:
#   PRELOGIN encryption=<n> mars=<n>
#   LOGIN user=.. password=.. host=.. app=.. server=.. language=.. database=..
#         attach=.. newpassword=.. packet=<n> readonly=<0|1>
#   BATCH <text>
#   RPC <procedure> <@name[ OUTPUT][ DEFAULT]=<value>>...
#   NOTIFY msgtext=.. options=.. timeout=<n or none>
#         (logged before the BATCH or RPC whose query-notification header
#         asks for a subscription)
#   TM BEGIN|COMMIT|ROLLBACK|SAVE|<n>
#   ATTENTION
#   SSRP <request kind> <instance>  (a question to the browser, see below)
# Values are NULL, numbers, N'unicode', 'text', 0xbytes or 'YYYY-MM-DD ...'.
#
# The script is JSON:
#   {"login": {"database": "CFG", "error": {...}},
#    "rules": [{"match": "<regex searched in the log line>", "times": n,
#               "reply": [<action>, ...]}, ...]}
# Rules are tried in order; a rule with "times" serves that many requests.
# A request no rule matches is answered with a plain DONE. Actions:
#   {"rows": {"cols": [["id", "int"], ["name", "nvarchar(20)"]],
#             "rows": [[1, "a"]], "keys": ["id"], "tables": ["dbo.t"],
#             "identity": ["id"]}}
#                                   COLMETADATA, ROWs and DONE(count)
#   {"count": n}                    DONE with a row count
#   {"error": {"number": n, "class": c, "state": s, "message": "..."}}
#   {"info": {...}}                 an ERROR or INFO token
#   {"returnstatus": n}
#   {"returnvalue": {"name": "@x", "type": "int", "value": 5, "ordinal": 1}}
#   {"doneproc": n} / {"doneinproc": n}   (n: row count or null)
#   {"delay": seconds}              sends what is ready, then waits; an
#                                   ATTENTION meanwhile ends the reply
#   {"hang": true}                  sends what is ready, waits for ATTENTION
#   {"close": true}                 sends what is ready, closes the socket
# With {"browser": {"instance": "PAWN"}} in the script the peer also plays
# the SQL Server browser of a named instance: it listens on a loopback
# address of its own (logged first as "LISTEN <address>"), answers UDP
# questions at its port 1434 with the instance's TCP port, and serves TDS
# at that address.
# It is a test fixture on loopback only.
import json
import random
import re
import select
import socket
import struct
import sys
import threading
import datetime
import decimal

COLLATION = bytes([0x09, 0x04, 0xD0, 0x00, 0x34])  # Latin1_General_CI_AS

PRELOGIN, LOGIN7, SQLBATCH, RPC, ATTENTION, TM, REPLY = 0x12, 0x10, 0x01, 0x03, 0x06, 0x0E, 0x04
DONE_MORE, DONE_ERROR, DONE_COUNT, DONE_ATTN = 0x01, 0x02, 0x10, 0x20


class Closed(Exception):
    pass


def esc(text):
    return text.replace("\\", "\\\\").replace("\n", "\\n").replace("\r", "\\r")


def bvarchar(s):
    b = s.encode("utf-16-le")
    return bytes([len(s)]) + b


def usvarchar(s):
    return struct.pack("<H", len(s)) + s.encode("utf-16-le")


class Conn:
    def __init__(self, sock, script, rules, log, lock):
        self.sock = sock
        self.script = script
        self.log = log
        self.lock = lock
        self.rules = rules
        self.packet_size = 4096
        self.pending = b""  # bytes received but not yet taken

    # ---- framing ----
    def recv_exact(self, n, timeout=None):
        while len(self.pending) < n:
            if timeout is not None:
                r, _, _ = select.select([self.sock], [], [], timeout)
                if not r:
                    return None
            chunk = self.sock.recv(65536)
            if not chunk:
                raise Closed()
            self.pending += chunk
        out, self.pending = self.pending[:n], self.pending[n:]
        return out

    def read_message(self, timeout=None):
        data = b""
        first = None
        while True:
            head = self.recv_exact(8, timeout)
            if head is None:
                return None, None
            kind, status, length = head[0], head[1], struct.unpack(">H", head[2:4])[0]
            body = self.recv_exact(length - 8)
            first = kind if first is None else first
            data += body
            if status & 0x01:
                return first, data

    def send_message(self, payload, last=True):
        size = max(512, self.packet_size) - 8
        chunks = [payload[i:i + size] for i in range(0, len(payload), size)] or [b""]
        for i, chunk in enumerate(chunks):
            eom = last and i == len(chunks) - 1
            head = struct.pack(">BBHHBB", REPLY, 0x01 if eom else 0x00, len(chunk) + 8, 0, 1, 0)
            self.sock.sendall(head + chunk)

    def write_log(self, line):
        with self.lock:
            self.log.write(line + "\n")
            self.log.flush()

    # ---- login ----
    def prelogin(self, data):
        opts = {}
        i = 0
        while i < len(data) and data[i] != 0xFF:
            tok, off, ln = data[i], struct.unpack(">H", data[i + 1:i + 3])[0], struct.unpack(">H", data[i + 3:i + 5])[0]
            opts[tok] = data[off:off + ln]
            i += 5
        enc = opts.get(1, b"\x00")[0] if opts.get(1) else 0
        mars = opts.get(4, b"\x00")[0] if opts.get(4) else 0
        self.write_log("PRELOGIN encryption=%d mars=%d" % (enc, mars))
        items = [(0, bytes([16, 0, 0x03, 0xE8, 0, 0])), (1, bytes([0x02])), (2, b"\x00"), (3, b""), (4, b"\x00")]
        head_len = 5 * len(items) + 1
        head, body = b"", b""
        for tok, val in items:
            head += struct.pack(">BHH", tok, head_len + len(body), len(val))
            body += val
        self.send_message(head + b"\xff" + body)

    def login(self, data):
        def text(pos):
            off, ln = struct.unpack("<HH", data[pos:pos + 4])
            return data[off:off + 2 * ln]

        def pwd(raw):
            b = bytes((((x ^ 0xA5) << 4) & 0xF0) | ((x ^ 0xA5) >> 4) for x in raw)
            return b.decode("utf-16-le")

        packet = struct.unpack("<I", data[8:12])[0]
        type_flags, flags3 = data[26], data[27]
        fields = [
            ("user", text(40).decode("utf-16-le")),
            ("password", pwd(text(44))),
            ("host", text(36).decode("utf-16-le")),
            ("app", text(48).decode("utf-16-le")),
            ("server", text(52).decode("utf-16-le")),
            ("language", text(64).decode("utf-16-le")),
            ("database", text(68).decode("utf-16-le")),
            ("attach", text(82).decode("utf-16-le")),
            ("newpassword", pwd(text(86)) if flags3 & 0x01 else ""),
        ]
        self.write_log("LOGIN " + " ".join("%s=%s" % f for f in fields) +
                       " packet=%d readonly=%d" % (packet, 1 if type_flags & 0x20 else 0))
        setup = self.script.get("login", {})
        if "error" in setup:
            self.send_message(self.message_token(0xAA, setup["error"]) + done_token(0xFD, DONE_ERROR, 0, 0))
            return False
        if packet:
            self.packet_size = packet
        database = setup.get("database") or fields[6][1] or "master"
        out = envchange(1, database.encode("utf-16-le"), b"master".decode().encode("utf-16-le"), True)
        out += envchange_bytes(7, COLLATION, b"")
        out += envchange(4, str(self.packet_size).encode("utf-16-le"), b"4096".decode().encode("utf-16-le"), True)
        prog = "Microsoft SQL Server"
        ack = bytes([1]) + bytes([0x74, 0x00, 0x00, 0x04]) + bvarchar(prog) + bytes([16, 0, 0x03, 0xE8])
        out += bytes([0xAD]) + struct.pack("<H", len(ack)) + ack
        out += done_token(0xFD, 0, 0, 0)
        self.send_message(out)
        return True

    # ---- requests ----
    def serve(self):
        kind, data = self.read_message()
        if kind == PRELOGIN:
            self.prelogin(data)
            kind, data = self.read_message()
        if kind != LOGIN7:
            return
        if not self.login(data):
            return
        while True:
            kind, data = self.read_message()
            if kind == ATTENTION:
                self.write_log("ATTENTION")
                self.send_message(done_token(0xFD, DONE_ATTN, 0, 0))
                continue
            if kind in (SQLBATCH, RPC):
                notify = query_notification(data)
                if notify:
                    self.write_log(notify)
            if kind == SQLBATCH:
                body = skip_headers(data)
                line = "BATCH " + esc(body.decode("utf-16-le"))
            elif kind == RPC:
                line = "RPC " + parse_rpc(skip_headers(data))
            elif kind == TM:
                body = skip_headers(data)
                req = struct.unpack("<H", body[:2])[0]
                name = {5: "BEGIN", 7: "COMMIT", 8: "ROLLBACK", 9: "SAVE"}.get(req, str(req))
                self.write_log("TM " + name)
                env = {5: envchange_bytes(8, b"\x01" * 8, b""), 7: envchange_bytes(9, b"", b"\x01" * 8),
                       8: envchange_bytes(10, b"", b"\x01" * 8)}.get(req, b"")
                self.send_message(env + done_token(0xFD, 0, 0, 0))
                continue
            else:
                line = "PACKET %d" % kind
            self.write_log(line)
            self.reply(line)

    def find_rule(self, line):
        with self.lock:
            return self.find_rule_locked(line)

    def find_rule_locked(self, line):
        for rule in self.rules:
            if rule.get("times", 1) == 0 and "times" in rule:
                continue
            if re.search(rule["match"], line, re.S):
                if "times" in rule:
                    rule["times"] -= 1
                return rule.get("reply", [])
        return []

    def reply(self, line):
        actions = self.find_rule(line)
        tokens = []  # bytes, or [token, status, curcmd, count] for DONE kinds
        error_pending = False

        def flush(last):
            nonlocal tokens
            out = b""
            dones = [i for i, t in enumerate(tokens) if isinstance(t, list)]
            for i, t in enumerate(tokens):
                if isinstance(t, list):
                    status = t[1]
                    if not last or i != dones[-1]:
                        status |= DONE_MORE
                    out += done_token(t[0], status, t[2], t[3])
                else:
                    out += t
            tokens = []
            if out or last:
                self.send_message(out, last)

        def done(token, count):
            nonlocal error_pending
            status = (DONE_COUNT if count is not None else 0) | (DONE_ERROR if error_pending else 0)
            error_pending = False
            tokens.append([token, status, 0xC1 if token == 0xFD else 0xE0, count or 0])

        for action in actions:
            (key, arg), = action.items()
            if key == "rows":
                tokens.append(colmetadata(arg))
                for row in arg.get("rows", []):
                    tokens.append(row_token(arg["cols"], row))
                done(0xFD if arg.get("final", True) else 0xFF, len(arg.get("rows", [])))
            elif key == "count":
                done(0xFD, arg)
            elif key in ("doneproc", "doneinproc"):
                done(0xFE if key == "doneproc" else 0xFF, arg)
            elif key in ("error", "info"):
                tokens.append(self.message_token(0xAA if key == "error" else 0xAB, arg))
                error_pending = error_pending or key == "error"
            elif key == "returnstatus":
                tokens.append(bytes([0x79]) + struct.pack("<i", arg))
            elif key == "returnvalue":
                tokens.append(returnvalue_token(arg))
            elif key in ("delay", "hang"):
                flush(False)
                # A hang lasts until the client's ATTENTION; the bound only
                # keeps a client that never sends one from holding the peer.
                if self.wait_attention(arg if key == "delay" else 600):
                    return
            elif key == "close":
                flush(False)
                raise Closed()
        if not tokens or not isinstance(tokens[-1], list):
            done(0xFD, None)
        flush(True)

    def wait_attention(self, seconds):
        kind, _ = self.read_message(timeout=seconds)
        if kind is None:
            return False
        self.write_log("ATTENTION" if kind == ATTENTION else "PACKET %d" % kind)
        self.send_message(done_token(0xFD, DONE_ATTN, 0, 0))
        return True

    def message_token(self, token, m):
        body = struct.pack("<iBB", m.get("number", 50000), m.get("state", 1), m.get("class", 16))
        body += usvarchar(m.get("message", "")) + bvarchar(m.get("server", "PEER")) + bvarchar(m.get("proc", ""))
        body += struct.pack("<i", m.get("line", 1))
        return bytes([token]) + struct.pack("<H", len(body)) + body


def skip_headers(data):
    total = struct.unpack("<I", data[:4])[0]
    return data[total:]


def query_notification(data):
    """The query-notification header (type 1) of a request's ALL_HEADERS as
    a log line, or None."""
    total = struct.unpack("<I", data[:4])[0]
    pos = 4
    while pos + 6 <= total:
        length, kind = struct.unpack("<IH", data[pos:pos + 6])
        if kind == 1:
            h = data[pos + 6:pos + length]
            n = struct.unpack("<H", h[:2])[0]
            msgtext = h[2:2 + n].decode("utf-16-le")
            m = struct.unpack("<H", h[2 + n:4 + n])[0]
            options = h[4 + n:4 + n + m].decode("utf-16-le")
            rest = h[4 + n + m:]
            timeout = str(struct.unpack("<I", rest[:4])[0]) if len(rest) >= 4 else "none"
            return "NOTIFY msgtext=%s options=%s timeout=%s" % (esc(msgtext), esc(options), timeout)
        pos += max(length, 6)
    return None


def envchange(kind, new, old, text):
    body = bytes([kind]) + bytes([len(new) // 2]) + new + bytes([len(old) // 2]) + old
    return bytes([0xE3]) + struct.pack("<H", len(body)) + body


def envchange_bytes(kind, new, old):
    body = bytes([kind, len(new)]) + new + bytes([len(old)]) + old
    return bytes([0xE3]) + struct.pack("<H", len(body)) + body


def done_token(token, status, curcmd, count):
    return bytes([token]) + struct.pack("<HHQ", status, curcmd, count)


# ---- column and value encoding ----
def type_of(decl):
    m = re.match(r"(\w+)(?:\((\w+)(?:,\s*(\d+))?\))?$", decl)
    name = m.group(1).lower()
    size = m.group(2)
    scale = int(m.group(3) or 0)
    if name == "int":
        return ("int", 4, bytes([0x26, 4]))
    if name == "bigint":
        return ("int", 8, bytes([0x26, 8]))
    if name == "smallint":
        return ("int", 2, bytes([0x26, 2]))
    if name == "bit":
        return ("bit", 1, bytes([0x68, 1]))
    if name == "float":
        return ("float", 8, bytes([0x6D, 8]))
    if name == "decimal":
        prec = int(size or 18)
        return ("decimal", (prec, scale), bytes([0x6A, 17, prec, scale]))
    if name == "datetime":
        return ("datetime", 8, bytes([0x6F, 8]))
    if name == "nvarchar":
        n = 4000 if size in (None, "max") else int(size)
        return ("nvarchar", n, bytes([0xE7]) + struct.pack("<H", 2 * n) + COLLATION)
    if name == "nchar":
        n = int(size or 1)
        return ("nchar", n, bytes([0xEF]) + struct.pack("<H", 2 * n) + COLLATION)
    if name == "char":
        n = int(size or 1)
        return ("char", n, bytes([0xAF]) + struct.pack("<H", n) + COLLATION)
    raise ValueError("unknown column type " + decl)


def value_bytes(t, v):
    kind, size, _ = t
    if kind == "int":
        if v is None:
            return b"\x00"
        return bytes([size]) + int(v).to_bytes(size, "little", signed=True)
    if kind == "bit":
        return b"\x00" if v is None else bytes([1, 1 if v else 0])
    if kind == "float":
        return b"\x00" if v is None else bytes([8]) + struct.pack("<d", float(v))
    if kind == "decimal":
        if v is None:
            return b"\x00"
        d = decimal.Decimal(str(v)).scaleb(size[1])
        mag = abs(int(d))
        return bytes([17, 0 if d < 0 else 1]) + mag.to_bytes(16, "little")
    if kind == "datetime":
        if v is None:
            return b"\x00"
        t = datetime.datetime.fromisoformat(v)
        days = (t - datetime.datetime(1900, 1, 1)).days
        ms = (t - datetime.datetime(t.year, t.month, t.day)).total_seconds() * 300
        return bytes([8]) + struct.pack("<iI", days, int(round(ms)))
    if kind == "nvarchar":
        if v is None:
            return b"\xff\xff"
        b = str(v).encode("utf-16-le")
        return struct.pack("<H", len(b)) + b
    if kind in ("nchar", "char"):
        if v is None:
            return b"\xff\xff"
        # The server pads a fixed-length value to the column's length.
        b = str(v).ljust(size).encode("utf-16-le" if kind == "nchar" else "latin-1")
        return struct.pack("<H", len(b)) + b
    raise ValueError(kind)


def colmetadata(rs):
    keys = set(rs.get("keys", []))
    identity = set(rs.get("identity", []))
    out = bytes([0x81]) + struct.pack("<H", len(rs["cols"]))
    for name, decl in rs["cols"]:
        flags = 0x0001 | (0x0008 if rs.get("updatable") and name not in identity else 0) | \
            (0x0010 if name in identity else 0) | (0x4000 if name in keys else 0)
        out += struct.pack("<IH", 0, flags) + type_of(decl)[2] + bvarchar(name)
    return out


def row_token(cols, row):
    out = bytes([0xD1])
    for (name, decl), v in zip(cols, row):
        out += value_bytes(type_of(decl), v)
    return out


def returnvalue_token(rv):
    t = type_of(rv.get("type", "int"))
    body = struct.pack("<H", rv.get("ordinal", 0)) + bvarchar(rv["name"]) + bytes([0x01])
    body += struct.pack("<IH", 0, 0x0001) + t[2] + value_bytes(t, rv.get("value"))
    return bytes([0xAC]) + body


# ---- RPC parameters ----
def render_text(s, unicode):
    return ("N'" if unicode else "'") + esc(s).replace("'", "''") + "'"


def read_plp(data, pos):
    total = struct.unpack("<Q", data[pos:pos + 8])[0]
    pos += 8
    if total == 0xFFFFFFFFFFFFFFFF:
        return None, pos
    out = b""
    while True:
        ln = struct.unpack("<I", data[pos:pos + 4])[0]
        pos += 4
        if ln == 0:
            return out, pos
        out += data[pos:pos + ln]
        pos += ln


def read_param(data, pos):
    """One parameter's type and value, rendered; returns (text, pos)."""
    t = data[pos]
    pos += 1
    fixed = {0x30: 1, 0x34: 2, 0x38: 4, 0x7F: 8, 0x32: 1, 0x3B: 4, 0x3E: 8, 0x3D: 8}
    if t in fixed:
        n = fixed[t]
        raw = data[pos:pos + n]
        pos += n
        if t in (0x3B, 0x3E):
            return repr(struct.unpack("<f" if n == 4 else "<d", raw)[0]), pos
        return str(int.from_bytes(raw, "little", signed=t != 0x30)), pos
    if t in (0x26, 0x68, 0x6D, 0x24, 0x6F):  # INTN BITN FLTN GUID DATETIMEN
        pos += 1
        n = data[pos]
        pos += 1
        raw = data[pos:pos + n]
        pos += n
        if n == 0:
            return "NULL", pos
        if t == 0x6D:
            return repr(struct.unpack("<f" if n == 4 else "<d", raw)[0]), pos
        if t == 0x24:
            return "'" + raw.hex() + "'", pos
        if t == 0x6F:
            days, ticks = struct.unpack("<iI", raw) if n == 8 else struct.unpack("<HH", raw)
            when = datetime.datetime(1900, 1, 1) + datetime.timedelta(days=days, milliseconds=ticks * 10 / 3)
            return "'" + when.isoformat(" ") + "'", pos
        return str(int.from_bytes(raw, "little", signed=t != 0x68)), pos
    if t in (0x6A, 0x6C):  # DECIMALN NUMERICN
        prec_scale = data[pos + 1:pos + 3]
        pos += 3
        n = data[pos]
        pos += 1
        if n == 0:
            return "NULL", pos
        sign, mag = data[pos], int.from_bytes(data[pos + 1:pos + n], "little")
        pos += n
        d = decimal.Decimal(mag if sign else -mag).scaleb(-prec_scale[1])
        return str(d), pos
    if t in (0x28, 0x29, 0x2A, 0x2B):  # DATE TIME DATETIME2 DATETIMEOFFSET
        scale = 0
        if t != 0x28:
            scale = data[pos]
            pos += 1
        n = data[pos]
        pos += 1
        raw = data[pos:pos + n]
        pos += n
        if n == 0:
            return "NULL", pos
        parts = []
        if t != 0x28:
            tlen = {0: 3, 1: 3, 2: 3, 3: 4, 4: 4, 5: 5, 6: 5, 7: 5}[scale]
            ticks = int.from_bytes(raw[:tlen], "little")
            secs = decimal.Decimal(ticks).scaleb(-scale)
            h, rest = divmod(secs, 3600)
            m, s = divmod(rest, 60)
            parts.append("%02d:%02d:%s" % (h, m, s))
            raw = raw[tlen:]
        if t != 0x29:
            days = int.from_bytes(raw[:3], "little")
            parts.insert(0, (datetime.date(1, 1, 1) + datetime.timedelta(days=days)).isoformat())
        return "'" + " ".join(parts) + "'", pos
    if t in (0xE7, 0xA7, 0xEF, 0xAF, 0xA5, 0xAD):  # N/VARCHAR N/CHAR VARBINARY BINARY
        maxlen = struct.unpack("<H", data[pos:pos + 2])[0]
        pos += 2
        binary = t in (0xA5, 0xAD)
        if not binary:
            pos += 5
        if maxlen == 0xFFFF:
            raw, pos = read_plp(data, pos)
        else:
            n = struct.unpack("<H", data[pos:pos + 2])[0]
            pos += 2
            raw = None if n == 0xFFFF else data[pos:pos + n]
            pos += 0 if raw is None else n
        if raw is None:
            return "NULL", pos
        if binary:
            return "0x" + raw.hex(), pos
        unicode = t in (0xE7, 0xEF)
        return render_text(raw.decode("utf-16-le" if unicode else "latin-1"), unicode), pos
    if t in (0x63, 0x23, 0x22):  # NTEXT TEXT IMAGE
        pos += 4
        if t != 0x22:
            pos += 5
        n = struct.unpack("<i", data[pos:pos + 4])[0]
        pos += 4
        if n < 0:
            return "NULL", pos
        raw = data[pos:pos + n]
        pos += n
        if t == 0x22:
            return "0x" + raw.hex(), pos
        return render_text(raw.decode("utf-16-le" if t == 0x63 else "latin-1"), t == 0x63), pos
    raise ValueError("parameter type 0x%02x" % t)


def parse_rpc(data):
    n = struct.unpack("<H", data[:2])[0]
    pos = 2
    if n == 0xFFFF:
        proc_id = struct.unpack("<H", data[pos:pos + 2])[0]
        pos += 2
        name = {10: "sp_executesql", 11: "sp_prepare", 12: "sp_execute", 13: "sp_prepexec",
                15: "sp_unprepare"}.get(proc_id, "#%d" % proc_id)
    else:
        name = data[pos:pos + 2 * n].decode("utf-16-le")
        pos += 2 * n
    pos += 2  # option flags
    parts = [name]
    while pos < len(data) and data[pos] not in (0x80, 0xFF, 0xFE):
        ln = data[pos]
        pname = data[pos + 1:pos + 1 + 2 * ln].decode("utf-16-le")
        pos += 1 + 2 * ln
        status = data[pos]
        pos += 1
        value, pos = read_param(data, pos)
        label = pname or "@"
        if status & 0x01:
            label += " OUTPUT"
        if status & 0x02:
            label += " DEFAULT"
        parts.append(label + "=" + value)
    return " ".join(parts)


# ---- the SQL Server browser (SSRP, UDP 1434) ----
def bind_browser():
    """A UDP socket on port 1434 of a loopback address no other peer uses:
    drivers ask the browser of a named instance's host at that fixed port,
    and peers of tests that run at the same time must not answer each
    other's questions."""
    rnd = random.Random()
    for _ in range(200):
        host = "127.%d.%d.%d" % (rnd.randint(1, 254), rnd.randint(0, 255), rnd.randint(1, 254))
        udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        try:
            udp.bind((host, 1434))
            return host, udp
        except OSError:
            udp.close()
    raise OSError("no free loopback address for the browser")


def serve_browser(udp, instance, port, log, lock):
    while True:
        data, sender = udp.recvfrom(4096)
        if not data:
            continue
        asked = data[1:].rstrip(b"\x00").decode("latin-1") if data[0] == 0x04 else ""
        with lock:
            log.write("SSRP %d %s\n" % (data[0], asked))
            log.flush()
        if data[0] == 0x04 and asked.upper() != instance.upper():
            continue  # a browser keeps silent about instances it has not
        text = "ServerName;PEER;InstanceName;%s;IsClustered;No;Version;16.0.1000.6;tcp;%d;;" % (instance, port)
        body = text.encode("latin-1")
        udp.sendto(bytes([0x05]) + struct.pack("<H", len(body)) + body, sender)


def main():
    script = json.load(open(sys.argv[1], encoding="utf-8"))
    log = open(sys.argv[2], "a", encoding="utf-8")
    lock = threading.Lock()
    host, udp = "127.0.0.1", None
    if "browser" in script:
        host, udp = bind_browser()
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind((host, 0))
    listener.listen(8)
    if udp is not None:
        log.write("LISTEN %s\n" % host)
        log.flush()
        threading.Thread(target=serve_browser, daemon=True,
                         args=(udp, script["browser"]["instance"], listener.getsockname()[1], log, lock)).start()
    print(listener.getsockname()[1], flush=True)
    rules = [dict(r) for r in script.get("rules", [])]  # shared: "times" counts across connections

    def serve(sock):
        try:
            Conn(sock, script, rules, log, lock).serve()
        except (Closed, ConnectionError):
            pass
        except Exception as e:  # a fault of the peer itself shows in the log
            with lock:
                log.write("PEER-FAULT %s\n" % esc(repr(e)))
                log.flush()
        finally:
            sock.close()

    while True:
        sock, _ = listener.accept()
        sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        threading.Thread(target=serve, args=(sock,), daemon=True).start()


if __name__ == "__main__":
    main()
