#!/usr/bin/env python3
"""Runs the CTest entries of `ctest --show-only=json-v1` and lists the processor
time of each with everything it started (see test_cpu_listing.sh).

    test_cpu_listing.py <entries.json> <listing.tsv>
    test_cpu_listing.py --one <timeout s> <working folder> <command...>

The second form is the per-entry runner: it adopts the orphans of what it
starts (a child subreaper), waits for every one of them, and prints the
children's user and system time as its last line."""
import concurrent.futures
import ctypes
import json
import os
import resource
import signal
import subprocess
import sys
import time

PR_SET_CHILD_SUBREAPER = 36


def kill_children():
    me = str(os.getpid())
    for pid in os.listdir("/proc"):
        if not pid.isdigit():
            continue
        try:
            with open(f"/proc/{pid}/stat") as f:
                parent = f.read().rsplit(")", 1)[1].split()[1]
            if parent == me:
                os.kill(int(pid), signal.SIGKILL)
        except (OSError, IndexError):
            pass


def run_one(timeout, workdir, command):
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0:
        sys.exit("prctl(PR_SET_CHILD_SUBREAPER) failed")
    start = time.monotonic()
    child = subprocess.Popen(command, cwd=workdir)
    status = None
    try:
        status = child.wait(timeout=timeout)
    except subprocess.TimeoutExpired:
        child.kill()
        status = "timeout"
    # Whatever the entry left behind is ours now: wait for it to end (it is
    # part of what the entry costs), killing it once the entry's time is up.
    while True:
        if time.monotonic() - start > timeout:
            kill_children()
        try:
            pid, _ = os.waitpid(-1, os.WNOHANG)
        except ChildProcessError:
            break
        if pid == 0:
            time.sleep(0.2)
    usage = resource.getrusage(resource.RUSAGE_CHILDREN)
    print(f"CPU\t{usage.ru_utime:.2f}\t{usage.ru_stime:.2f}\t{time.monotonic() - start:.2f}\t{status}")


def properties(entry):
    return {p["name"]: p["value"] for p in entry.get("properties", [])}


def measure(entry):
    props = properties(entry)
    env = dict(os.environ)
    for item in props.get("ENVIRONMENT", []):
        name, _, value = item.partition("=")
        env[name] = value
    timeout = float(props.get("TIMEOUT", 1500))
    workdir = props.get("WORKING_DIRECTORY", os.getcwd())
    if "command" not in entry:
        return (0.0, 0.0, 0.0, 0.0, "no command", entry["name"], "")
    done = subprocess.run([sys.executable, __file__, "--one", str(timeout), workdir] + entry["command"],
                          env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, errors="replace")
    last = [line for line in done.stdout.splitlines() if line.startswith("CPU\t")]
    if not last:
        return (0.0, 0.0, 0.0, 0.0, "runner failed", entry["name"], done.stdout)
    _, user, sys_, wall, status = last[-1].split("\t")
    user, sys_, wall = float(user), float(sys_), float(wall)
    return (user + sys_, user, sys_, wall, status, entry["name"], done.stdout)


def main(entries_file, listing_file):
    with open(entries_file) as f:
        entries = json.load(f)["tests"]
    setup = [e for e in entries if "FIXTURES_SETUP" in properties(e)]
    serial = [e for e in entries if properties(e).get("RUN_SERIAL") and e not in setup]
    rest = [e for e in entries if e not in setup and e not in serial]
    # The dearest first (CTest's own cost, else the number of tests), as CTest
    # orders a fresh run.
    rest.sort(key=lambda e: -float(properties(e).get("COST", 0)))
    jobs = int(os.environ.get("KESTRUNE_CPU_JOBS", os.cpu_count()))
    results = [measure(e) for e in setup]
    with concurrent.futures.ThreadPoolExecutor(max_workers=jobs) as pool:
        results += list(pool.map(measure, rest))
    results += [measure(e) for e in serial]
    results.sort(key=lambda r: -r[0])
    failed = [r for r in results if r[4] != "0"]
    with open(listing_file, "w") as f:
        for r in results:
            f.write("\t".join([f"{r[0]:.2f}", f"{r[1]:.2f}", f"{r[2]:.2f}", f"{r[3]:.2f}", r[4], r[5]]) + "\n")
    top = int(os.environ.get("KESTRUNE_CPU_TOP", 20))
    total = sum(r[0] for r in results)
    print(f"{'processor s':>11} {'user s':>8} {'sys s':>7} {'wall s':>7} {'share':>6}  entry")
    for r in results[:top]:
        print(f"{r[0]:11.1f} {r[1]:8.1f} {r[2]:7.1f} {r[3]:7.1f} {100 * r[0] / max(total, 1e-9):5.1f}%  {r[5]}"
              + ("" if r[4] == "0" else f"  (status {r[4]})"))
    print(f"{total:11.1f} {sum(r[1] for r in results):8.1f} {sum(r[2] for r in results):7.1f} "
          f"{'':>7} {'':>6}  all {len(results)} entries ({total / 60:.1f} processor minutes)")
    print(f"whole listing: {listing_file}")
    for r in failed:
        print(f"FAILED: {r[5]} (status {r[4]}):\n{r[6][-4000:]}", file=sys.stderr)
    return 1 if failed else 0


if __name__ == "__main__":
    if len(sys.argv) > 1 and sys.argv[1] == "--one":
        run_one(float(sys.argv[2]), sys.argv[3], sys.argv[4:])
    elif len(sys.argv) == 3:
        sys.exit(main(sys.argv[1], sys.argv[2]))
    else:
        sys.exit(__doc__)
