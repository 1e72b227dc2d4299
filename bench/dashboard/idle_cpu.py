#!/usr/bin/python3
"""CPU of the whole program (host, web and network processes) over 20 s with the dashboard
idle, once on the home view and once on insights: signed in through a token in the keyring,
the account fake at the development origin, 52 transcripts in the history.

    tests/env/run-with-services "x wm compositor dbus keyring atspi" -- \
        /usr/bin/python3 bench/dashboard/idle_cpu.py build/dev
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
    procs = processes()
    tree = {root}
    grew = True
    while grew:
        grew = False
        for pid, (ppid, _) in procs.items():
            if pid not in tree and ppid in tree:
                tree.add(pid)
                grew = True
    return sum(procs[p][1] for p in tree if p in procs)


def measure(pid):
    start_ticks, start = tree_ticks(pid), time.monotonic()
    time.sleep(MEASURE_S)
    return 100.0 * (tree_ticks(pid) - start_ticks) / TICK / (time.monotonic() - start)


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
    for _ in range(600):
        ids = subprocess.run(
            ["xdotool", "search", "--onlyvisible", "--name", "^DuzivurOveri$"], capture_output=True, text=True
        ).stdout.split()
        for xid in ids:
            geo = subprocess.run(["xdotool", "getwindowgeometry", "--shell", xid], capture_output=True, text=True).stdout
            values = dict(line.split("=") for line in geo.split())
            if values.get("WIDTH") == "1366":
                return int(values["X"]), int(values["Y"])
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
        x, y = dashboard_window()
        time.sleep(SETTLE_S)
        home = measure(program.pid)
        # The sidebar's second route, "Insights": below the title bar and the brand row.
        subprocess.run(["xdotool", "mousemove", str(x + 60), str(y + 46 + 2 + 50 + 41 + 20), "click", "1"], check=True)
        subprocess.run(["xdotool", "mousemove", str(x + 700), str(y + 500)], check=True)
        time.sleep(SETTLE_S)
        insights = measure(program.pid)
        print(f"home idle:     {home:.2f} % of a core over {MEASURE_S} s")
        print(f"insights idle: {insights:.2f} % of a core over {MEASURE_S} s")
        subprocess.run(["import", "-window", "root", os.path.join(folder, "insights.png")])
        print(f"screenshot: {folder}/insights.png")
    finally:
        program.terminate()
        program.wait()
        fake.stdin.close()
        fake.wait()


main()
