"""Benchmark of the replicated database (scripts/bench-failover.sh): the mixed member load over one
PostgreSQL without replication and over three under Patroni in synchronous mode, in one run, and
the time until writes are served again over several kill -9 failovers (min, median, max).
Usage: failover_bench.py BVSERVICE [SECONDS] [FAILOVERS]; needs real root (tests/realroot.sh)."""
import os
import statistics
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import cluster_rig  # noqa: E402
import failover_check  # noqa: E402
import member_load  # noqa: E402

DB_CORES = "0,1"       # every PostgreSQL and Patroni
SERVICE_CORES = "2,3"  # bvservice
LOAD_CORES = {4, 5, 6, 7}
INSTANCES = ["127.0.0.21", "127.0.0.22"]
OPTIONS = ["--send-per-minute", "100000", "--mailbox-max-messages", "1000000",
           "--mailbox-max-kb", "1000000"]


def say(text):
    print(text, flush=True)


def percentile(values, p):
    values = sorted(values)
    return values[min(len(values) - 1, int(p * len(values)))] if values else 0.0


def start(cluster, binary, members, instances):
    cluster.start()
    members_file = os.path.join(cluster.root, "members.txt")
    with open(members_file, "w") as f:
        f.write("".join("%s:%s\n" % (m.id, m.password) for m in members))
    for address in instances:
        cluster.start_service(binary, address, members_file, OPTIONS, cores=SERVICE_CORES)
    load = member_load.Load(members, [m.id for m in members])
    load.running.set()
    for m in members:
        load.sign_in(m)
    load.running.clear()
    return load


def throughput(binary, replicated, seconds):
    """Members without think time through one instance: requests a second and write latency."""
    cluster = cluster_rig.Cluster(nodes=3 if replicated else 1, synchronous=replicated,
                                  cores=DB_CORES, log=say)
    try:
        members = member_load.make_members(16, INSTANCES[:1], seed=7)
        load = start(cluster, binary, members, INSTANCES[:1])
        load.pause_s = (0.0, 0.0)
        load.records = []
        t = time.monotonic()
        load.start()
        time.sleep(seconds)
        load.stop()
        elapsed = time.monotonic() - t
        records = load.records
        served = [r for r in records if r["status"] == 200]
        writes = [r["t1"] - r["t0"] for r in served if r["kind"] in member_load.WRITES]
        other = len(records) - len(served)
        return {"rate": len(served) / elapsed, "writes": len(writes) / elapsed,
                "p50": percentile(writes, 0.5) * 1000, "p99": percentile(writes, 0.99) * 1000,
                "other": other}
    finally:
        cluster.close()


def failovers(binary, count):
    """kill -9 of the primary under the ordinary member pace, count times; seconds each."""
    cluster = cluster_rig.Cluster(cores=DB_CORES, log=say)
    times = []
    try:
        members = member_load.make_members(8, INSTANCES, seed=11)
        load = start(cluster, binary, members, INSTANCES)
        load.start()
        for i in range(count):
            time.sleep(3)
            old = cluster.primary()
            fault_at = time.monotonic()
            cluster.kill(old)
            back = None
            while time.monotonic() < fault_at + 60:
                time.sleep(0.25)
                now = time.monotonic()
                back = failover_check.writes_again(load.records, fault_at, now,
                                                    load.unanswered())
                if back is not None and now - (fault_at + back) >= 2:
                    break
            cluster.start_node(old)
            for pid in old.pids():
                cluster_rig.run("taskset", "-a", "-p", "-c", DB_CORES, str(pid), check=False)
            say("failover %d: %s killed, writes again after %s" %
                (i + 1, old.name, "%.1f s" % back if back is not None else "never"))
            if back is not None:
                times.append(back)
            cluster.wait_ready(120)
        load.stop()
    finally:
        cluster.close()
    return times


def main():
    binary = os.environ.get("BVSERVICE") or (sys.argv[1] if len(sys.argv) > 1 else "")
    seconds = float(sys.argv[2]) if len(sys.argv) > 2 else 30
    count = int(sys.argv[3]) if len(sys.argv) > 3 else 5
    if not binary:
        say("usage: failover_bench.py BVSERVICE [SECONDS] [FAILOVERS]")
        return 2
    os.sched_setaffinity(0, LOAD_CORES & os.sched_getaffinity(0) or os.sched_getaffinity(0))
    say("bvservice %s; PostgreSQL on cores %s, bvservice on %s, load on %s" %
        (binary, DB_CORES, SERVICE_CORES, sorted(LOAD_CORES)))
    rows = []
    for replicated in (False, True):
        r = throughput(binary, replicated, seconds)
        name = "3 servers, Patroni, synchronous" if replicated else "1 server, no replication"
        rows.append((name, r))
    say("")
    say("| database | requests/s (200) | writes/s | write p50 ms | write p99 ms | other answers |")
    say("|---|---|---|---|---|---|")
    for name, r in rows:
        say("| %s | %.0f | %.0f | %.1f | %.1f | %d |" %
            (name, r["rate"], r["writes"], r["p50"], r["p99"], r["other"]))
    times = failovers(binary, count)
    say("")
    if times:
        say("writes again after kill -9 of the primary, %d of %d failovers: min %.1f s, median "
            "%.1f s, max %.1f s" % (len(times), count, min(times), statistics.median(times),
                                    max(times)))
    else:
        say("writes never came back")
    return 0


if __name__ == "__main__":
    sys.exit(main())
