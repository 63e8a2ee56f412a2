#!/usr/bin/env python3
"""A TCP proxy in front of PostgreSQL's Unix socket that injects faults on command.

  pg_fault_proxy.py --listen ADDR:PORT --unix SOCKET --control ADDR:PORT

The control port takes one command a line and answers "ok" (or "error ..."):
  drop_commit HOLD AWAY PATTERN
                              the next COMMIT of a transaction whose statements contain PATTERN
                              goes to the server; its answer is dropped and, HOLD seconds later,
                              both sides of that connection are closed; then every connection
                              stalls for AWAY seconds (0: none), as if the database were gone
  drop_flight HOLD AWAY PATTERN
                              the same, but every answer of the flight the COMMIT went in is
                              dropped, the statements' before it in that flight too
  withhold_commit PATTERN     the next COMMIT of a transaction whose statements contain PATTERN
                              never reaches the server: the client's side of that connection is
                              closed, the server's is left open (its transaction stays open there)
  pending                     answers how many drop_commit, drop_flight, withhold_commit and
                              stall_on rules have not fired
  stall_on SECONDS PATTERN    once a client message contains PATTERN, that connection forwards
                              nothing either way for SECONDS (the server keeps what it has)
  stall_all SECONDS           every connection, and every new one, forwards nothing for SECONDS
  reset_all                   closes every connection
  count PATTERN               answers how many client messages contained PATTERN so far
A pattern is the rest of the line, spaces and all. Frontend messages are read whole, so a pattern is matched
in one message (Query, Parse or Bind) and never across two. A statement prepared under a name is
matched where it runs: its Bind is read with the statement's text before it, and the named Parse,
which runs nothing, matches nothing. A COMMIT is one sent as a Query, or the Bind of a statement
whose text is COMMIT (named, or the unnamed one parsed before it, as in a pipeline); a dropped
one sent so goes through with the rest of its flight, up to its Sync, and the answers to the
statements before it in that flight still reach the client: only the COMMIT's and after are lost.
"""
import argparse
import asyncio
import struct
import time

SSL_REQUEST = 80877103
GSS_REQUEST = 80877104


class Faults:
    def __init__(self):
        self.drop_rules = []  # [pattern, hold, away, whether the whole flight's answers go]
        self.withhold_rules = []  # [pattern]
        self.kept_servers = []  # the server sides left open by withhold_commit
        self.stall_rules = []  # [pattern, seconds]
        self.stall_all_until = 0.0
        self.connections = set()
        self.counts = {}


faults = Faults()


class Link:
    def __init__(self, client_writer, server_writer):
        self.client_writer = client_writer
        self.server_writer = server_writer
        self.stalled_until = 0.0
        # Answers are dropped once this many statements of the flight have been answered (None:
        # none dropped); the server's answers since its last ReadyForQuery, the client's Executes
        # since its last Sync, and the one-byte answers owed to SSL or GSS requests.
        self.drop_after = None
        self.answered_in_flight = 0
        self.executes_in_flight = 0
        self.byte_answers = 0
        self.tx_text = []  # client messages since the last COMMIT or ROLLBACK
        self.named = {}  # the text of each statement prepared under a name on this connection
        self.unnamed = ""  # the text of the unnamed statement parsed last
        self.closed = False
        self.keep_server = False

    def close(self):
        if self.closed:
            return
        self.closed = True
        if self.keep_server:
            faults.kept_servers.append(self.server_writer)
        ends = [self.client_writer] if self.keep_server else [self.client_writer, self.server_writer]
        for w in ends:
            try:
                w.transport.abort()
            except Exception:
                pass

    async def hold(self):
        while True:
            until = max(self.stalled_until, faults.stall_all_until)
            now = time.monotonic()
            if now >= until:
                return
            await asyncio.sleep(min(0.05, until - now))


async def read_message(reader, typed):
    if typed:
        head = await reader.readexactly(5)
        length = struct.unpack("!I", head[1:5])[0]
        return head + await reader.readexactly(length - 4)
    head = await reader.readexactly(4)
    length = struct.unpack("!I", head)[0]
    return head + await reader.readexactly(length - 4)


async def client_to_server(link, reader):
    typed = False
    while not link.closed:
        message = await read_message(reader, typed)
        if not typed:
            code = struct.unpack("!I", message[4:8])[0] if len(message) >= 8 else 0
            typed = code not in (SSL_REQUEST, GSS_REQUEST)
            if not typed:
                link.byte_answers += 1
        await link.hold()
        kind = message[:1]
        text = message[5:].decode("latin-1") if typed else ""
        statement = text.rstrip("\0") if kind == b"Q" else ""  # the SQL this message runs
        if kind == b"P":
            name, _, rest = message[5:].partition(b"\0")
            if name:
                link.named[name] = rest.partition(b"\0")[0].decode("latin-1")
                text = ""
            else:
                link.unnamed = rest.partition(b"\0")[0].decode("latin-1")
        elif kind == b"B":
            name = message[5:].partition(b"\0")[2].partition(b"\0")[0]
            statement = link.named.get(name, "") if name else link.unnamed
            if name:
                text = link.named.get(name, "") + "\n" + text
        for pattern in list(faults.counts):
            if pattern in text:
                faults.counts[pattern] += 1
        if kind in (b"Q", b"P", b"B"):
            link.tx_text.append(text)
        is_commit = statement.strip().upper() == "COMMIT"
        is_end = statement.strip().upper() in ("COMMIT", "ROLLBACK")
        rule = None
        if is_commit:
            joined = "\n".join(link.tx_text)
            for r in faults.drop_rules:
                if r[0] in joined:
                    rule = r
                    break
            if rule:
                faults.drop_rules.remove(rule)
            withheld = next((r for r in faults.withhold_rules if r[0] in joined), None)
            if withheld and not rule:
                faults.withhold_rules.remove(withheld)
                await asyncio.sleep(0.3)
                link.keep_server = True
                link.close()
                return
        if is_end:
            link.tx_text = []
        ran_before = link.executes_in_flight  # statements of this flight ahead of this message
        if kind == b"E":
            link.executes_in_flight += 1
        elif kind in (b"S", b"Q"):
            link.executes_in_flight = 0
        if rule:
            # Through to the server; what it answers never reaches the client.
            link.drop_after = ran_before if kind == b"B" and not rule[3] else 0
            link.server_writer.write(message)
            await link.server_writer.drain()
            while kind == b"B" and message[:1] != b"S":
                # Execute and Sync follow a Bind: the COMMIT runs only with them.
                message = await read_message(reader, True)
                if message[:1] == b"E":
                    link.executes_in_flight += 1
                link.server_writer.write(message)
                await link.server_writer.drain()
            await asyncio.sleep(0.3 + rule[1])
            if rule[2] > 0:
                faults.stall_all_until = time.monotonic() + rule[2]
            link.close()
            return
        link.server_writer.write(message)
        await link.server_writer.drain()
        for r in faults.stall_rules:
            if r[0] in text:
                faults.stall_rules.remove(r)
                link.stalled_until = time.monotonic() + r[1]
                break


async def server_to_client(link, reader):
    pending = b""
    while not link.closed:
        data = await reader.read(65536)
        if not data:
            break
        await link.hold()
        pending += data
        out = bytearray()
        while link.byte_answers > 0 and pending:
            out += pending[:1]
            pending = pending[1:]
            link.byte_answers -= 1
        # Whole messages only, so a drop starts at the first answer after the flight's last kept.
        while len(pending) >= 5:
            length = struct.unpack("!I", pending[1:5])[0]
            if len(pending) < 1 + length:
                break
            message, pending = pending[: 1 + length], pending[1 + length :]
            if link.drop_after is not None and link.answered_in_flight >= link.drop_after:
                continue
            out += message
            kind = message[:1]
            if kind in (b"C", b"E", b"I", b"s"):
                link.answered_in_flight += 1
            elif kind == b"Z":
                link.answered_in_flight = 0
        if out:
            link.client_writer.write(bytes(out))
            await link.client_writer.drain()


async def on_client(client_reader, client_writer, unix_path):
    try:
        server_reader, server_writer = await asyncio.open_unix_connection(unix_path)
    except OSError:
        client_writer.transport.abort()
        return
    link = Link(client_writer, server_writer)
    faults.connections.add(link)
    try:
        await link.hold()
        tasks = [
            asyncio.ensure_future(client_to_server(link, client_reader)),
            asyncio.ensure_future(server_to_client(link, server_reader)),
        ]
        await asyncio.wait(tasks, return_when=asyncio.FIRST_COMPLETED)
        for t in tasks:
            t.cancel()
    except Exception:
        pass
    finally:
        link.close()
        faults.connections.discard(link)


async def on_control(reader, writer):
    while True:
        line = await reader.readline()
        if not line:
            break
        words = line.decode().rstrip("\r\n").split(" ", 3)
        answer = "ok"
        try:
            if words[0] in ("drop_commit", "drop_flight"):
                faults.drop_rules.append(
                    [words[3], float(words[1]), float(words[2]), words[0] == "drop_flight"]
                )
            elif words[0] == "withhold_commit":
                faults.withhold_rules.append([" ".join(words[1:])])
            elif words[0] == "stall_on":
                rest = words[1:]
                faults.stall_rules.append([" ".join(rest[1:]), float(rest[0])])
            elif words[0] == "stall_all":
                faults.stall_all_until = time.monotonic() + float(words[1])
            elif words[0] == "reset_all":
                for link in list(faults.connections):
                    link.close()
            elif words[0] == "pending":
                answer = "ok %d" % (
                    len(faults.drop_rules) + len(faults.withhold_rules) + len(faults.stall_rules)
                )
            elif words[0] == "count":
                answer = "ok %d" % faults.counts.setdefault(" ".join(words[1:]), 0)
            else:
                answer = "error unknown command"
        except (IndexError, ValueError):
            answer = "error bad arguments"
        writer.write((answer + "\n").encode())
        await writer.drain()
    writer.close()


def split(address):
    host, port = address.rsplit(":", 1)
    return host, int(port)


async def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--listen", required=True)
    parser.add_argument("--unix", required=True)
    parser.add_argument("--control", required=True)
    args = parser.parse_args()
    host, port = split(args.listen)
    proxy = await asyncio.start_server(lambda r, w: on_client(r, w, args.unix), host, port)
    control_host, control_port = split(args.control)
    control = await asyncio.start_server(on_control, control_host, control_port)
    async with proxy, control:
        await asyncio.gather(proxy.serve_forever(), control.serve_forever())


if __name__ == "__main__":
    asyncio.run(main())
