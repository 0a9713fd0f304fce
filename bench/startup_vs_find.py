#!/usr/bin/env python3
# SPDX-License-Identifier: GPL-3.0-or-later
"""Start-up of the program with a synthetic vault against `find` over the same vault.

The program starts on the offscreen platform with the vault as its last one (no identity, so
only the tree's load runs), and its CPU time (all threads, user and system) is read once the
process has used no CPU for QUIET seconds; `find` over the vault is run as a whole process
in the same round. Rounds alternate the two; medians are printed.

Usage: bench/startup_vs_find.py [build dir] [entries] [rounds]
       (needs build/keyfern and build/bench/tree_bench)
"""
import os
import resource
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

QUIET = 1.0  # seconds without CPU use that count as quiet
TICK = os.sysconf("SC_CLK_TCK")


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICK  # utime, stime


def startup(binary, env):
    p = subprocess.Popen([binary], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    last, since = -1.0, time.monotonic()
    try:
        while True:
            time.sleep(0.05)
            now = cpu_seconds(p.pid)
            if now != last:
                last, since = now, time.monotonic()
            elif last > 0 and time.monotonic() - since >= QUIET:
                return now
    finally:
        p.send_signal(signal.SIGKILL)
        p.wait()


def find_cpu(vault):
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    subprocess.run(["find", vault], stdout=subprocess.DEVNULL, check=True)
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    return (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)


def main():
    build = sys.argv[1] if len(sys.argv) > 1 else "build"
    entries = int(sys.argv[2]) if len(sys.argv) > 2 else 100000
    rounds = int(sys.argv[3]) if len(sys.argv) > 3 else 5
    work = tempfile.mkdtemp()
    try:
        vault = os.path.join(work, "vault")
        made = subprocess.run([os.path.join(build, "bench", "tree_bench"), "--make", vault, str(entries)],
                              capture_output=True, text=True, check=True).stdout.strip()
        config = os.path.join(work, "config", "org.keyfern.Keyfern")
        os.makedirs(config)
        with open(os.path.join(config, "keyfern.conf"), "w") as f:
            f.write(f"[General]\nLastDirectoryLoaded={vault}\n")
        env = dict(os.environ, QT_QPA_PLATFORM="offscreen", XDG_CONFIG_HOME=os.path.join(work, "config"),
                   HOME=work)
        app, fnd = [], []
        for _ in range(rounds):
            app.append(startup(os.path.join(build, "keyfern"), env))
            fnd.append(find_cpu(vault))
        a, f = statistics.median(app), statistics.median(fnd)
        print(f"vault of {made} entries, {rounds} rounds, load {os.getloadavg()[0]:.1f}")
        print(f"start-up until quiet: {a * 1000:.0f} ms CPU (all rounds: {', '.join(f'{x * 1000:.0f}' for x in app)})")
        print(f"find:                 {f * 1000:.0f} ms CPU (all rounds: {', '.join(f'{x * 1000:.0f}' for x in fnd)})")
        print(f"ratio: {a / f:.2f}")
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
