#!/usr/bin/python3
"""CPU of the whole program (host, web and network processes) over 20 s with the dashboard
idle: on the home view, on insights, and on insights with the window minimised; signed in
through a token in the keyring, the account fake at the development origin, 52 transcripts in
the history. Each figure is followed by the web process's own share.

    tests/env/run-with-services "x wm compositor dbus keyring atspi" -- \
        /usr/bin/python3 bench/dashboard/idle_cpu.py build/dev

run-with-services gives the run a loopback of its own where the machine allows a network
namespace, so that other tests holding the development origin's port do not answer there.
"""
import json
import os
import subprocess
import sys
import tempfile
import time

BUILD = sys.argv[1] if len(sys.argv) > 1 else "build/dev"
PROGRAM = os.path.join(BUILD, "src", "duzivuroveri")
FAKE = os.path.join(BUILD, "tests", "fakes", "peers", "duz_fake_account")
SETTLE_S = 5
MEASURE_S = 20
TICK = os.sysconf("SC_CLK_TCK")


def processes():
    out = {}
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            text = open(f"/proc/{name}/stat").read()
        except OSError:
            continue
        fields = text[text.rfind(")") + 2 :].split()
        out[int(name)] = (int(fields[1]), int(fields[11]) + int(fields[12]))
    return out


def tree_ticks(root):
    """CPU ticks of the whole tree, and of its web processes."""
    procs = processes()
    tree = {root}
    grew = True
    while grew:
        grew = False
        for pid, (ppid, _) in procs.items():
            if pid not in tree and ppid in tree:
                tree.add(pid)
                grew = True
    web = 0
    for p in tree:
        try:
            if p in procs and open(f"/proc/{p}/comm").read().startswith("WebKitWebProc"):
                web += procs[p][1]
        except OSError:
            pass
    return sum(procs[p][1] for p in tree if p in procs), web


def measure(pid):
    (start_all, start_web), start = tree_ticks(pid), time.monotonic()
    time.sleep(MEASURE_S)
    (end_all, end_web), elapsed = tree_ticks(pid), time.monotonic() - start
    share = lambda ticks: 100.0 * ticks / TICK / elapsed
    return share(end_all - start_all), share(end_web - start_web)


def seed(folder):
    os.makedirs(folder, exist_ok=True)
    noon = time.mktime(time.localtime()[:3] + (12, 0, 0, 0, 0, -1)) * 1000
    rows = []
    for i in range(52):
        at = (noon if i >= 22 else noon - 86_400_000) + (i % 30) * 60_000
        rows.append(f"({int(at)}, 'Transcrição de teste número {i}', 5, 2000, 'pt', 'cloud')")
    sql = (
        "CREATE TABLE transcripts (id INTEGER PRIMARY KEY AUTOINCREMENT, created_at INTEGER NOT NULL,"
        " text TEXT NOT NULL, word_count INTEGER NOT NULL, duration_ms INTEGER, language TEXT, mode TEXT);"
        "INSERT INTO transcripts (created_at, text, word_count, duration_ms, language, mode) VALUES "
        + ",".join(rows)
        + ";"
    )
    subprocess.run(["sqlite3", os.path.join(folder, "history.db"), sql], check=True)


def dashboard_window():
    """The dashboard's window: its id and position."""
    for _ in range(600):
        ids = subprocess.run(
            ["xdotool", "search", "--onlyvisible", "--name", "^DuzivurOveri$"], capture_output=True, text=True
        ).stdout.split()
        for xid in ids:
            geo = subprocess.run(["xdotool", "getwindowgeometry", "--shell", xid], capture_output=True, text=True).stdout
            values = dict(line.split("=") for line in geo.split())
            if values.get("WIDTH") == "1366":
                return xid, int(values["X"]), int(values["Y"])
        time.sleep(0.1)
    raise SystemExit("the dashboard never showed")


def main():
    fake = subprocess.Popen([FAKE, "--port", "43128"], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    fake.stdout.readline()
    fake.stdin.write(json.dumps({"cmd": "issue_token", "tier": "pro"}) + "\n")
    fake.stdin.flush()
    token = json.loads(fake.stdout.readline())["token"]
    subprocess.run(
        "secret-tool store --label='DuzivurOveri account' xdg:schema app.velmora.duzivuroveri.Credential "
        "service velmora user velmora-voice-desktop-token",
        shell=True,
        input=token,
        text=True,
        check=True,
    )
    seed(os.path.join(os.environ["XDG_CONFIG_HOME"], "app.velmora.duzivuroveri"))
    folder = tempfile.mkdtemp(prefix="duz-dashboard-bench-")
    env = dict(os.environ, DUZIVUROVERI_TEST_INSTANCE_SOCKET=os.path.join(folder, "instance.sock"))
    program = subprocess.Popen([PROGRAM], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        xid, x, y = dashboard_window()
        time.sleep(SETTLE_S)
        home = measure(program.pid)
        # The sidebar's second route, "Insights": below the title bar and the brand row.
        subprocess.run(["xdotool", "mousemove", str(x + 60), str(y + 46 + 2 + 50 + 41 + 20), "click", "1"], check=True)
        subprocess.run(["xdotool", "mousemove", str(x + 700), str(y + 500)], check=True)
        time.sleep(SETTLE_S)
        insights = measure(program.pid)
        subprocess.run(["import", "-window", "root", os.path.join(folder, "insights.png")])
        # Nobody sees a minimised window: the share ring holds still.
        subprocess.run(["xdotool", "windowminimize", xid], check=True)
        time.sleep(SETTLE_S)
        minimised = measure(program.pid)
        for label, (whole, web) in (("home idle", home), ("insights idle", insights), ("insights minimised", minimised)):
            print(f"{label + ':':20}{whole:5.2f} % of a core over {MEASURE_S} s (web process {web:.2f} %)")
        print(f"screenshot: {folder}/insights.png")
    finally:
        program.terminate()
        program.wait()
        fake.stdin.close()
        fake.wait()


main()
