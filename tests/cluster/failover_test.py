"""Failover under a member load: three PostgreSQL servers under Patroni, two bvservice instances
on a three-host libpq string, and in turn the primary killed (kill -9 of Patroni and the
postmaster), stopped past the ttl (SIGSTOP, then SIGCONT) and cut off the network, each time
coming back. After each fault what members were told is counted against the database.
Usage: failover_test.py BVSERVICE  (or BVSERVICE=path; FAILOVER_FAULTS=kill,pause,cut;
FAILOVER_VIA=haproxy puts HAProxy on Patroni's /primary check between them and the servers;
FAILOVER_LOAD_S seconds of load around each fault; FAILOVER_KEEP=1 keeps the files)."""
import os
import sys
import time
import traceback

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import cluster_rig  # noqa: E402
import failover_check  # noqa: E402
import member_load  # noqa: E402

INSTANCES = ["127.0.0.21", "127.0.0.22"]
MEMBERS = int(os.environ.get("FAILOVER_MEMBERS", "8"))
LOAD_S = float(os.environ.get("FAILOVER_LOAD_S", "4"))
FAULTS = os.environ.get("FAILOVER_FAULTS", "kill,pause,cut").split(",")
# multihost: the instances on libpq's three-host string; haproxy: on HAProxy's /primary check.
VIA = os.environ.get("FAILOVER_VIA", "multihost")
# How long a fault may take before writes are back, and the cluster to be whole again: loose
# bounds for a busy two-core machine, not the figures the test measures.
WRITES_BOUND_S = 60
REJOIN_BOUND_S = 120


def say(text):
    print(text, flush=True)


def since(t):
    return time.monotonic() - t


def wait_writes(load, fault_at, at_least):
    """Until writes have been served for a while after the fault (or the bound passes)."""
    until = fault_at + WRITES_BOUND_S
    while time.monotonic() < until:
        now = time.monotonic()
        back = failover_check.writes_again(load.records, fault_at, now, load.unanswered())
        if back is not None and now - (fault_at + back) >= 2 and since(fault_at) >= at_least:
            return back
        time.sleep(0.25)
    return failover_check.writes_again(load.records, fault_at, time.monotonic())


def wait_rejoined(cluster, old):
    """The old primary back as a read-only member and the cluster whole: a leader, a
    synchronous standby, every member running."""
    t = time.monotonic()
    cluster_rig.wait_for("%s read-only" % old.name, lambda: cluster.in_recovery(old) is True,
                         REJOIN_BOUND_S)
    read_only = since(t)
    leader = cluster.wait_ready(REJOIN_BOUND_S)
    return read_only, since(t), leader


def fault_round(cluster, load, kind, ttl):
    """Injects one fault on the primary and brings its node back; returns
    (findings, writes-again seconds, what happened in text)."""
    if kind in ("pause", "cut"):
        # The first host of the libpq string: a silent host there is what every new connection
        # meets first.
        cluster.switchover(cluster.nodes[0])
        cluster.wait_ready(REJOIN_BOUND_S)
    old = cluster.primary()
    findings = []
    if old is None:
        return ["cluster: no single primary before the fault"], None, ""
    time.sleep(LOAD_S)
    fault_at = time.monotonic()
    if kind == "kill":
        cluster.kill(old)
    elif kind == "pause":
        cluster.pause(old)
    elif kind == "cut":
        cluster.cut(old)
    else:
        raise ValueError("unknown fault " + kind)
    # A stopped primary stays stopped past the ttl, so its leader key runs out.
    back = wait_writes(load, fault_at, ttl + 3 if kind == "pause" else 0)
    if kind == "kill":
        cluster.start_node(old)
    elif kind == "pause":
        cluster.resume(old)
    else:
        cluster.heal(old)
    if back is None:
        findings.append("writes: not served again within %d s of the fault" % WRITES_BOUND_S)
    elif cluster.primary() is old:
        findings.append("cluster: %s still primary after the fault" % old.name)
    try:
        read_only, whole, leader = wait_rejoined(cluster, old)
        story = ("%s %s: writes again after %s; %s read-only %.1f s after it came back, cluster "
                 "whole after %.1f s (leader %s)" % (kind, old.name,
                                                     "%.1f s" % back if back is not None
                                                     else "never", old.name, read_only, whole,
                                                     leader))
    except TimeoutError as e:
        findings.append("cluster: " + str(e))
        story = "%s %s: %s" % (kind, old.name, e)
    time.sleep(LOAD_S)  # the load goes on over the whole cluster again
    load.stop()
    findings += failover_check.answers(load.records, fault_at, time.monotonic())
    if not load.flush_outboxes(30):
        findings.append("mail: messages not acknowledged within 30 s of a whole cluster")
    return findings, back, story


def main():
    binary = os.environ.get("BVSERVICE") or (sys.argv[1] if len(sys.argv) > 1 else "")
    if not binary or not os.access(binary, os.X_OK):
        say("usage: failover_test.py BVSERVICE (or BVSERVICE=path)")
        return 2
    started = time.monotonic()
    cluster = cluster_rig.Cluster(log=say)
    failed = []
    try:
        cluster.start()
        say("cluster ready after %.1f s: %s; instances %s" % (since(started), cluster.ready(),
                                                               "through HAProxy" if VIA == "haproxy"
                                                               else "on the three-host string"))
        members = member_load.make_members(MEMBERS, INSTANCES, seed=int(time.time()))
        members_file = os.path.join(cluster.root, "members.txt")
        with open(members_file, "w") as f:
            f.write("".join("%s:%s\n" % (m.id, m.password) for m in members))
        if VIA == "haproxy":
            cluster.start_haproxy()
        options = ["--send-per-minute", "10000", "--mailbox-max-messages", "100000"]
        for address in INSTANCES:
            cluster.start_service(binary, address, members_file, options)
        load = member_load.Load(members, [m.id for m in members])
        load.running.set()
        for m in members:
            load.sign_in(m)
        primary = cluster.primary()
        c = cluster.connect(primary)
        cur = c.cursor()
        cur.execute("SELECT id, remaining_seconds FROM members WHERE id = ANY(%s)",
                    ([m.id for m in members],))
        initial = dict(cur.fetchall())
        c.close()
        results = []
        for kind in FAULTS:
            load.start()
            findings, back, story = fault_round(cluster, load, kind,
                                                cluster.timings["ttl"])
            say(story)
            primary = cluster.primary()
            try:
                c = cluster.connect(primary)
                findings += failover_check.database(c.cursor(), members, load.addresses, initial,
                                                    load.records, lambda text: say("  " + text))
                c.close()
            except Exception as e:  # noqa: BLE001 - a check that cannot read is a finding
                findings.append("check: could not read the database: %s" % e)
            results.append((kind, back, findings))
            for f in findings:
                say("  FAIL %s: %s" % (kind, f))
            if not findings:
                say("  ok %s: every acknowledged write once, no effect of a 503" % kind)
            failed += ["%s: %s" % (kind, f) for f in findings]
        requests = len(load.records)
        writes = sum(1 for r in load.records if r["kind"] in member_load.WRITES)
        say("")
        say("%d requests (%d writes) by %d members through %d instances in %.0f s" %
            (requests, writes, len(members), len(INSTANCES), since(started)))
        for kind, back, findings in results:
            say("%-6s writes again after %s, %d findings" %
                (kind, "%.1f s" % back if back is not None else "never", len(findings)))
    except Exception:  # noqa: BLE001 - the rig itself failing is a failure, then clean up
        traceback.print_exc()
        failed.append("rig: " + traceback.format_exc().splitlines()[-1])
    finally:
        cluster.close(keep=os.environ.get("FAILOVER_KEEP") == "1" or bool(failed))
    say("%d findings" % len(failed))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
