#!/usr/bin/env python3
"""The history's cost: history_fed_service started with 24 simulated hours of
the realistic array (30 disks), the tests' interfaces and sensors and 50
containers; then its RSS idle, the /api/history answers' bytes gzip'd and the
service's CPU a request, read from /proc/PID/stat around a batch of requests.
Figures are noisy on a loaded machine: compare rows of one run only."""

import argparse
import gzip
import json
import os
import socket
import subprocess
import sys
import time
import urllib.request

TICK = os.sysconf("SC_CLK_TCK")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICK


def status(pid, key):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1])  # kB
    return 0


def get(port, target, gzipped):
    request = urllib.request.Request(f"http://127.0.0.1:{port}{target}")
    if gzipped:
        request.add_header("Accept-Encoding", "gzip")
    with urllib.request.urlopen(request, timeout=30) as answer:
        return answer.read(), answer.headers.get("Content-Encoding")


def idle_rss(service_path, state_dir, hours, containers):
    """The RSS (kB) of a fed service a few seconds after it started, before any history request."""
    port = free_port()
    service = subprocess.Popen([service_path, "--fed-hours", str(hours), "--fed-containers", str(containers),
                                "--fed-fixtures", state_dir, "--fed-docker", "nimbrel-bench-no-docker",
                                "--web.listen-address", f"127.0.0.1:{port}"],
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        for _ in range(300):
            try:
                socket.create_connection(("127.0.0.1", port), timeout=1).close()
                break
            except OSError:
                time.sleep(0.1)
        time.sleep(6)
        return status(service.pid, "VmRSS")
    finally:
        service.terminate()
        service.wait(10)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--service", required=True)
    parser.add_argument("--state-dir", required=True)
    parser.add_argument("--hours", type=float, default=24)
    parser.add_argument("--containers", type=int, default=50)
    parser.add_argument("--requests", type=int, default=20)
    args = parser.parse_args()

    port = free_port()
    started = time.monotonic()
    service = subprocess.Popen([args.service, "--fed-hours", str(args.hours), "--fed-containers",
                                str(args.containers), "--fed-fixtures", args.state_dir,
                                "--fed-docker", "nimbrel-bench-no-docker",
                                "--web.listen-address", f"127.0.0.1:{port}"],
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        for _ in range(300):
            try:
                get(port, "/api/history?series=load/1m", False)
                break
            except OSError:
                time.sleep(0.1)
        filled = time.monotonic() - started
        time.sleep(6)  # a sampling or two, then idle
        rss_idle = status(service.pid, "VmRSS")
        whole = json.loads(get(port, "/api/history?range=24h&since=0", False)[0])
        kinds = [s["name"].split("/")[0] for s in whole["series"]]
        once_a_minute = kinds.count("container")
        every_step = len(kinds) - once_a_minute
        ring_bytes = every_step * (720 + 3 * 1440) * 4 + once_a_minute * (720 + 1440) * 4

        print(f"filled {args.hours:g} h in {filled:.1f} s; {len(kinds)} series "
              f"({every_step} every 5 s, {once_a_minute} once a minute)")
        empty = idle_rss(args.service, args.state_dir, 0, 0)
        print(f"rings: {ring_bytes / 1048576:.2f} MiB; RSS idle {rss_idle / 1024:.1f} MiB, "
              f"{(rss_idle - empty) / 1024:.1f} MiB above the same service started with no hours fed "
              f"({empty / 1024:.1f} MiB, whose rings for the system's series are allocated too)")
        print()
        print("| request | bytes | gzip'd bytes | service CPU a request |")
        print("|---|---:|---:|---:|")
        rows = [("1h, whole (remembered)", "/api/history", True),
                ("1h, whole, made each time", "/api/history?since=0", True),
                ("24h, whole (remembered)", "/api/history?range=24h", True),
                ("24h, whole, made each time", "/api/history?range=24h&since=0", True),
                ("24h, plain text", "/api/history?range=24h", False),
                ("1h, since the last point", None, True)]
        for name, target, gzipped in rows:
            if target is None:
                start = json.loads(get(port, "/api/history?series=load/1m", False)[0])["start"]
                target = f"/api/history?since={start + 719 * 5}"
            body, encoding = get(port, target, gzipped)
            plain = gzip.decompress(body) if encoding == "gzip" else body
            before = cpu_seconds(service.pid)
            for _ in range(args.requests):
                get(port, target, gzipped)
            per_request = (cpu_seconds(service.pid) - before) / args.requests
            print(f"| {name} | {len(plain)} | {len(body) if encoding == 'gzip' else '-'} | "
                  f"{per_request * 1000:.1f} ms |")
        print()
        print(f"RSS after the requests: {status(service.pid, 'VmRSS') / 1024:.1f} MiB")
        sample = json.loads(get(port, "/api/history?series=cpu/percent&series=disk/disk1/spun_down", False)[0])
        for s in sample["series"]:
            s["values"] = s["values"][:4] + ["..."] + s["values"][-2:]
        print("sample:", json.dumps(sample, separators=(",", ":")))
    finally:
        service.terminate()
        service.wait(10)


if __name__ == "__main__":
    sys.exit(main())
