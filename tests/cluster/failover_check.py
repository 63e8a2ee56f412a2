"""Counts what members were told against what the database holds, and judges the answers and
the time until writes were served again. Every finding is a line of text; none is a pass."""
import member_load


def count_bits(n):
    return bin(n).count("1")


def answers(records, since, until):
    """Every answer in [since, until) must be 200 or 503 and come within the receive time-out;
    a heartbeat told its line has ended (409) is a finding too."""
    found = []
    bad = {}
    for r in records:
        if not since <= r["t0"] < until:
            continue
        status = r["status"]
        if status == "timeout":
            key = "%s: no answer within %.0f s" % (r["kind"], member_load.RECEIVE_TIMEOUT)
        elif status not in (200, 503):
            key = "%s: answered %s" % (r["kind"], status)
        elif r["t1"] - r["t0"] > member_load.RECEIVE_TIMEOUT:
            key = "%s: answered after %.1f s" % (r["kind"], r["t1"] - r["t0"])
        else:
            continue
        bad[key] = bad.get(key, 0) + 1
    for key in sorted(bad):
        found.append("%s (%d)" % (key, bad[key]))
    return found


def writes_again(records, fault_at, window_end, pending=()):
    """Seconds from the fault to the answer of the first write from which on every write sent
    before window_end was served (not 503, answered in time); None when that never happened.
    A write still pending is not served yet: those stuck on the lost server are not answered
    when the few that slipped through are."""
    writes = sorted((r for r in list(records) + list(pending)
                     if r["kind"] in member_load.WRITES and fault_at <= r["t0"] < window_end),
                    key=lambda r: r["t0"])
    first_good = None
    for r in writes:
        served = r["status"] not in (503, "timeout", "reset", "refused", "pending")
        if served and first_good is None:
            first_good = r
        elif not served:
            first_good = None
    if first_good is None:
        return None
    return max(0.0, first_good["t1"] - fault_at)


def ended_story(cursor, member, sid, records):
    """How a line told ended came to end: its row, the line that closed it, and the member's
    requests around the end, so one failure tells its cause."""
    cursor.execute("SELECT ended_at, last_beat_at, closed_by FROM sessions WHERE id = %s", (sid,))
    row = cursor.fetchone()
    told = [r for r in records if r["member"] == member and r["line"] == sid and
            r["status"] == 409]
    t409 = told[0]["t0"] if told else None
    steps = ["%s %s %s%s at %+.1f s" % (r["kind"], r["status"], r["instance"],
                                        " (this line)" if r["line"] == sid else "",
                                        r["t0"] - t409)
             for r in records
             if r["member"] == member and t409 is not None and -20 <= r["t0"] - t409 <= 1]
    return "line %s of %s (ended_at, last beat, closed by: %s): %s" % (
        sid, member, row, "; ".join(steps[-12:]) or "no 409 recorded")


def database(cursor, members, addresses, initial_remaining, records=(), explain=None):
    """Every acknowledged mail in its recipient's inbox exactly once; every line as the member
    was told, each acknowledged heartbeat counted once and no other; no effect left by a
    request answered 503 or not at all; the time charged equal to the lines' time. explain,
    when given, is told once how each line told ended came to end."""
    found = []
    ids = [m.id for m in members]
    cursor.execute("SELECT owner, subject, COUNT(*) FROM messages WHERE folder = 'inbox' AND"
                   " owner = ANY(%s) AND subject LIKE %s GROUP BY owner, subject",
                   (ids, member_load.SUBJECT_PREFIX + "%"))
    inbox = {(owner, subject): n for owner, subject, n in cursor.fetchall()}
    told = set()
    lost = doubled = 0
    owner_of = {address: member for member, address in addresses.items()}
    for m in members:
        for to, subject in m.delivered:
            key = (owner_of[to], subject)
            told.add(key)
            n = inbox.get(key, 0)
            if n == 0:
                lost += 1
            elif n > 1:
                doubled += 1
    unacked = sum(1 for key in inbox if key not in told)
    pending = sum(len(m.outbox) for m in members)
    if lost:
        found.append("mail: %d acknowledged messages missing from the inbox" % lost)
    if doubled:
        found.append("mail: %d acknowledged messages delivered more than once" % doubled)
    if unacked:
        found.append("mail: %d messages in inboxes that no answer acknowledged" % unacked)
    if pending:
        found.append("mail: %d messages still not acknowledged after the fault" % pending)

    cursor.execute("SELECT id, member_id, active, started_at, last_beat_at, rx_bytes, heartbeats"
                   " FROM sessions WHERE member_id = ANY(%s)", (ids,))
    rows = {}
    for sid, member, active, started, last_beat, rx, beats in cursor.fetchall():
        rows.setdefault(member, {})[sid] = (active, started, last_beat, rx, beats)
    cursor.execute("SELECT id, remaining_seconds FROM members WHERE id = ANY(%s)", (ids,))
    remaining = dict(cursor.fetchall())
    tally = {}

    def note(what):
        tally[what] = tally.get(what, 0) + 1

    for m in members:
        lines = rows.get(m.id, {})
        charged = 0
        for sid, (active, started, last_beat, rx, beats) in lines.items():
            charged += last_beat - started
            line = m.lines.get(sid)
            if line is None:
                if active:
                    note("lines: open line the member was not told of")
                elif last_beat != started or beats:
                    note("lines: line the member was not told of was charged")
                continue
            if rx & ~(line.acked | line.unanswered):
                note("lines: traffic counted that no heartbeat reported")
            if line.acked & ~rx:
                note("lines: acknowledged heartbeat lost")
            if rx & line.unanswered:
                note("lines: heartbeat answered 503 or not at all took effect")
            if beats != count_bits(rx):
                note("lines: heartbeats counted differ from those that took effect")
            if line.ended_by_service:
                note("lines: line ended under the member (told 409)")
                if explain and not line.explained:
                    line.explained = True
                    explain(ended_story(cursor, m.id, sid, records))
            elif line.open and not active:
                note("lines: line the member still uses was closed")
            elif not line.open and active:
                note("lines: line the member hung up (or dialled past) still open")
        for sid in m.lines:
            if sid not in lines:
                note("lines: acknowledged dial lost")
        spent = initial_remaining[m.id] - remaining[m.id]
        if spent != charged:
            note("charge: time charged differs from the lines' time")
    for what in sorted(tally):
        found.append("%s (%d)" % (what, tally[what]))
    return found
