#!/usr/bin/env python3
"""The memory of a process tree, counted so that the neighbours do not move it.

    pages.py PID              distinct pages and PSS of PID and every process under it
    pages.py --by-mapping PID the same, and where the distinct pages lie

PSS divides each shared page among the processes that map it, so the same build measures less
beside other WebKitGTK programs (which share WebKit's and Mesa's library pages) than alone. The
distinct pages do not depend on them: every present page of the tree counted once, each page by
its frame number in /proc/PID/pagemap, so that a library page mapped by two of the tree's
processes, or a page shared with the web process for a frame, counts once. Reading frame numbers
needs CAP_SYS_ADMIN (run as root); without it every frame number reads 0 and the count is
refused.
"""
import array
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))
from threads import tree  # noqa: E402

PAGE = os.sysconf("SC_PAGE_SIZE")
PRESENT = 1 << 63
PFN_MASK = (1 << 55) - 1


def mappings(pid):
    """(start, end, name, rss_kib) of each mapping of PID with resident pages."""
    out = []
    current = None
    with open(f"/proc/{pid}/smaps") as f:
        for line in f:
            head = line.split(None, 5)
            if "-" in head[0] and len(head) >= 5 and not head[0].endswith(":"):
                start, end = (int(x, 16) for x in head[0].split("-"))
                name = head[5].strip() if len(head) > 5 else ""
                current = [start, end, name, 0]
                out.append(current)
            elif head[0] == "Rss:" and current is not None:
                current[3] = int(head[1])
    return [tuple(m) for m in out if m[3] > 0]


def kind(name):
    """The group a mapping's pages are reported under."""
    if not name:
        return "anonymous"
    if name.startswith("[") or name.startswith("/memfd:") or name.startswith("/dev/shm"):
        return name.split(" ")[0]
    base = os.path.basename(name.split(" (deleted)")[0])
    # Versions and build suffixes apart, a library is one row.
    return base.split(".so")[0] + (".so" if ".so" in base else "")


def frames(pid, start, end, pagemap):
    entries = array.array("Q")
    pagemap.seek(start // PAGE * 8)
    entries.frombytes(pagemap.read((end - start) // PAGE * 8))
    return [e & PFN_MASK for e in entries if e & PRESENT]


def pss_kib(pid):
    try:
        with open(f"/proc/{pid}/smaps_rollup") as f:
            for line in f:
                if line.startswith("Pss:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


def measure(root):
    """{"distinct_kib", "pss_kib", "processes", "by_process", "by_mapping"} for ROOT's tree.

    by_process: comm -> distinct KiB first seen in that process (processes in tree order, so the
    host is first); by_mapping: (owner, group) -> KiB, the same pages by where they lie: a file's
    pages under the file alone (owner "files", whichever processes map them, since a library page
    two processes map is one page), anonymous and shared memory under the process that first maps
    it.
    """
    seen = set()
    by_process, by_mapping = {}, {}
    pss = 0
    pids = tree(root)
    for pid in pids:
        try:
            with open(f"/proc/{pid}/comm") as f:
                comm = f.read().strip()
            maps = mappings(pid)
            with open(f"/proc/{pid}/pagemap", "rb") as pagemap:
                for start, end, name, _ in maps:
                    try:
                        pfns = frames(pid, start, end, pagemap)
                    except OSError:
                        continue  # [vsyscall] and the like cannot be read
                    if pfns and not any(pfns):
                        raise PermissionError("frame numbers read as 0: run as root")
                    new = [p for p in pfns if p not in seen]
                    seen.update(new)
                    kib = len(new) * PAGE // 1024
                    by_process[comm] = by_process.get(comm, 0) + kib
                    group = kind(name)
                    key = ("files" if name.startswith("/") and not name.startswith(("/memfd:", "/dev/shm", "/SYSV"))
                           else comm, group)
                    by_mapping[key] = by_mapping.get(key, 0) + kib
            pss += pss_kib(pid)
        except FileNotFoundError:
            continue  # a process that ended meanwhile
    return {
        "distinct_kib": len(seen) * PAGE // 1024,
        "pss_kib": pss,
        "processes": len(pids),
        "by_process": by_process,
        "by_mapping": {f"{c}\t{g}": v for (c, g), v in by_mapping.items()},
    }


def main():
    args = sys.argv[1:]
    by_mapping = bool(args) and args[0] == "--by-mapping"
    if by_mapping:
        args = args[1:]
    if len(args) != 1:
        print(__doc__, file=sys.stderr)
        sys.exit(2)
    m = measure(int(args[0]))
    print(f"distinct pages: {m['distinct_kib'] / 1024:.1f} MiB, PSS {m['pss_kib'] / 1024:.1f} MiB, "
          f"{m['processes']} processes")
    for comm, kib in sorted(m["by_process"].items(), key=lambda kv: -kv[1]):
        print(f"  {comm:<20} {kib / 1024:8.1f} MiB")
    if by_mapping:
        for key, kib in sorted(m["by_mapping"].items(), key=lambda kv: -kv[1]):
            if kib >= 256:
                comm, group = key.split("\t")
                print(f"  {comm:<20} {group:<40} {kib / 1024:8.1f} MiB")


if __name__ == "__main__":
    main()
