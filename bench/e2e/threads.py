#!/usr/bin/env python3
"""Where a process tree spends its CPU, thread by thread.

    threads.py snapshot PID            one JSON line: every thread of PID and of the processes under it
    threads.py report BEFORE AFTER     the difference of two snapshot files, as a table

Each thread's time is the scheduler's run time (/proc/<pid>/task/<tid>/schedstat, nanoseconds),
with utime + stime of its stat line beside it (clock ticks); its wake-ups are its voluntary
context switches. Threads are named by their comm; a thread that ended between the snapshots is
counted only in its process's ticks (a row of their own, beside the rounding of the threads' ticks).
"""
import json
import os
import sys
import time


def children(pid):
    out = []
    try:
        for tid in os.listdir(f"/proc/{pid}/task"):
            with open(f"/proc/{pid}/task/{tid}/children") as f:
                out += [int(c) for c in f.read().split()]
    except OSError:
        pass
    return out


def tree(pid):
    seen, todo = [], [pid]
    while todo:
        p = todo.pop(0)
        if p in seen:
            continue
        seen.append(p)
        todo += children(p)
    return seen


def read(path):
    with open(path) as f:
        return f.read()


def stat_fields(text):
    # comm may hold blanks and parentheses: the fields start after the last ')'.
    return text[text.rindex(")") + 2:].split()


def thread_sample(pid, tid):
    base = f"/proc/{pid}/task/{tid}"
    comm = read(f"{base}/comm").strip()
    fields = stat_fields(read(f"{base}/stat"))
    ticks = int(fields[11]) + int(fields[12])  # utime, stime (fields 14 and 15 of stat)
    run_ns = int(read(f"{base}/schedstat").split()[0])
    wakes = 0
    for line in read(f"{base}/status").splitlines():
        if line.startswith("voluntary_ctxt_switches:"):
            wakes = int(line.split()[1])
    return {"comm": comm, "ticks": ticks, "run_ns": run_ns, "wakes": wakes}


def snapshot(root):
    procs = {}
    for pid in tree(root):
        try:
            name = read(f"/proc/{pid}/comm").strip()
            fields = stat_fields(read(f"/proc/{pid}/stat"))
            threads = {}
            for tid in os.listdir(f"/proc/{pid}/task"):
                try:
                    threads[tid] = thread_sample(pid, tid)
                except (OSError, ValueError):
                    pass
            # utime + stime of the whole process, threads that ended included.
            procs[str(pid)] = {"comm": name, "ticks": int(fields[11]) + int(fields[12]), "threads": threads}
        except (OSError, ValueError):
            pass
    return {"time_ns": time.monotonic_ns(), "hz": os.sysconf("SC_CLK_TCK"), "procs": procs}


def report(before, after):
    seconds = (after["time_ns"] - before["time_ns"]) / 1e9
    hz = after["hz"]
    rows = []
    total_ns = 0
    total_ticks = 0
    for pid, proc in after["procs"].items():
        old = before["procs"].get(pid, {"ticks": 0, "threads": {}})
        proc_ns = 0
        thread_ticks = 0
        # Threads of one name are summed (a pool's workers, WebKit's helpers).
        by_name = {}
        for tid, t in proc["threads"].items():
            o = old["threads"].get(tid, {"ticks": 0, "run_ns": 0, "wakes": 0})
            d = by_name.setdefault(t["comm"], {"ns": 0, "ticks": 0, "wakes": 0, "count": 0})
            d["ns"] += t["run_ns"] - o["run_ns"]
            d["ticks"] += t["ticks"] - o["ticks"]
            d["wakes"] += t["wakes"] - o["wakes"]
            d["count"] += 1
        for name, d in by_name.items():
            proc_ns += d["ns"]
            thread_ticks += d["ticks"]
            rows.append((proc["comm"], pid, name, d))
        # The process's own ticks also hold threads that ended between the snapshots; the
        # difference is mostly the rounding of each thread's ticks, so it is shown, not added.
        other = (proc["ticks"] - old["ticks"]) - thread_ticks
        if other > 0:
            rows.append((proc["comm"], pid, "(ended, rounding)",
                         {"ns": 0, "ticks": other, "wakes": 0, "count": 0}))
        total_ns += proc_ns
        total_ticks += proc["ticks"] - old["ticks"]
    rows.sort(key=lambda r: -r[3]["ns"])
    print(f"over {seconds:.1f} s; share of one core by scheduler run time (ticks of {1000 // hz} ms beside it)")
    print(f"{'process':<18} {'pid':>7}  {'thread':<18} {'n':>3} {'CPU %':>7} {'ms':>8} {'ticks':>6} {'wakes/s':>8}")
    for comm, pid, name, d in rows:
        if d["ns"] <= 0 and d["wakes"] <= 0 and d["ticks"] <= 0:
            continue
        print(f"{comm:<18} {pid:>7}  {name:<18} {d['count']:>3} {100 * d['ns'] / 1e9 / seconds:>7.3f} "
              f"{d['ns'] / 1e6:>8.1f} {d['ticks']:>6} {d['wakes'] / seconds:>8.1f}")
    print(f"total: {100 * total_ns / 1e9 / seconds:.3f} % of one core by run time, "
          f"{100 * total_ticks / hz / seconds:.3f} % by utime + stime, {len(after['procs'])} processes")


def main():
    if len(sys.argv) == 3 and sys.argv[1] == "snapshot":
        print(json.dumps(snapshot(int(sys.argv[2]))))
    elif len(sys.argv) == 4 and sys.argv[1] == "report":
        with open(sys.argv[2]) as a, open(sys.argv[3]) as b:
            report(json.load(a), json.load(b))
    else:
        print(__doc__, file=sys.stderr)
        sys.exit(2)


if __name__ == "__main__":
    main()
