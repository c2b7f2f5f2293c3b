#!/usr/bin/env python3
"""The history's cost: history_fed_service started with 24 simulated hours of
the realistic array (30 disks), the tests' interfaces and sensors and 50
containers; then its RSS idle, the /api/history answers' bytes gzip'd and the
service's CPU a request, read from /proc/PID/stat around a batch of requests,
and its RSS once the large answers were served. With --before SERVICE, that
build of the fed service is measured in the same run, its figures beside.
Figures are noisy on a loaded machine: compare rows of one run only."""

import argparse
import gzip
import json
import re
import socket
import subprocess
import sys
import time
import urllib.parse
import urllib.request

from process_figures import cpu_seconds, rss_kib

# The series the status page draws (app/status_page/history.js).
DRAWN = re.compile(r"^(cpu/percent|memory/percent|load/1m|network/.+/(receive|transmit)_bytes_per_second|"
                   r"disk/.+/(temperature_celsius|spun_down)|container/.+/memory_bytes)$")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def get(port, target, gzipped):
    request = urllib.request.Request(f"http://127.0.0.1:{port}{target}")
    if gzipped:
        request.add_header("Accept-Encoding", "gzip")
    with urllib.request.urlopen(request, timeout=30) as answer:
        return answer.read(), answer.headers.get("Content-Encoding")


def start(service_path, state_dir, hours, containers):
    port = free_port()
    service = subprocess.Popen([service_path, "--fed-hours", str(hours), "--fed-containers", str(containers),
                                "--fed-fixtures", state_dir, "--fed-docker", "nimbrel-bench-no-docker",
                                "--web.listen-address", f"127.0.0.1:{port}"],
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    for _ in range(600):
        try:
            get(port, "/api/history?series=load/1m", False)
            break
        except OSError:
            time.sleep(0.1)
    return service, port


def stop(service):
    service.terminate()
    service.wait(10)


def idle_rss(service_path, state_dir, hours, containers):
    """The RSS (KiB) of a fed service a few seconds after it started, before any large request."""
    service, _ = start(service_path, state_dir, hours, containers)
    try:
        time.sleep(6)
        return rss_kib(service.pid)
    finally:
        stop(service)


def measure(service_path, args):
    """The figures of one build, by name; the rows' in the order they are printed."""
    figures = {"rows": []}
    started = time.monotonic()
    service, port = start(service_path, args.state_dir, args.hours, args.containers)
    try:
        figures["filled"] = time.monotonic() - started
        time.sleep(6)  # a sampling or two, then idle
        figures["rss_idle"] = rss_kib(service.pid)
        whole = json.loads(get(port, "/api/history?range=24h&since=0", False)[0])
        names = [s["name"] for s in whole["series"]]
        kinds = [n.split("/")[0] for n in names]
        figures["series"] = len(kinds)
        figures["once_a_minute"] = kinds.count("container")
        drawn = "".join("&series=" + urllib.parse.quote(n, safe="/") for n in names if DRAWN.match(n))
        figures["drawn"] = sum(1 for n in names if DRAWN.match(n))
        rows = [("1h, whole (remembered)", "/api/history", True),
                ("1h, whole, made each time", "/api/history?since=0", True),
                ("1h, the page's series", "/api/history?range=1h" + drawn, True),
                ("24h, whole (remembered)", "/api/history?range=24h", True),
                ("24h, whole, made each time", "/api/history?range=24h&since=0", True),
                ("24h, the page's series", "/api/history?range=24h" + drawn, True),
                ("24h, plain text", "/api/history?range=24h", False),
                ("1h, since the last point", None, True)]
        for name, target, gzipped in rows:
            if target is None:
                begin = json.loads(get(port, "/api/history?series=load/1m", False)[0])["start"]
                target = f"/api/history?since={begin + 719 * 5}"
            body, encoding = get(port, target, gzipped)
            plain = gzip.decompress(body) if encoding == "gzip" else body
            before = cpu_seconds(service.pid)
            for _ in range(args.requests):
                get(port, target, gzipped)
            per_request = (cpu_seconds(service.pid) - before) / args.requests
            figures["rows"].append((name, len(plain), len(body) if encoding == "gzip" else None, per_request))
        time.sleep(2)
        figures["rss_after"] = rss_kib(service.pid)
        sample = get(port, "/api/history?range=24h&series=cpu/percent&series=disk/disk1/temperature_celsius"
                           "&series=container/app-1/memory_bytes", False)[0].decode()
        # The answer's own text, each long list cut to its first and last points.
        figures["sample"] = re.sub(r"\[([^\[\]]*)\]", lambda m: "[" + ",".join(m.group(1).split(",")[:3]) + ",...," +
                                   ",".join(m.group(1).split(",")[-2:]) + "]" if m.group(1).count(",") > 6
                                   else m.group(0), sample)
    finally:
        stop(service)
    figures["rss_empty"] = idle_rss(service_path, args.state_dir, 0, 0)
    return figures


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--service", required=True)
    parser.add_argument("--before", help="another build of the fed service, measured in the same run")
    parser.add_argument("--state-dir", required=True)
    parser.add_argument("--hours", type=float, default=24)
    parser.add_argument("--containers", type=int, default=50)
    parser.add_argument("--requests", type=int, default=20)
    args = parser.parse_args()

    builds = [("before", args.before)] if args.before else []
    builds.append(("now" if args.before else "", args.service))
    measured = [(label, measure(path, args)) for label, path in builds]
    for label, f in measured:
        ring_bytes = ((f["series"] - f["once_a_minute"]) * (720 + 3 * 1440) + f["once_a_minute"] * (720 + 1440)) * 4
        print(f"{label + ': ' if label else ''}filled {args.hours:g} h in {f['filled']:.1f} s; {f['series']} series "
              f"({f['series'] - f['once_a_minute']} every 5 s, {f['once_a_minute']} once a minute; "
              f"{f['drawn']} drawn by the page); rings {ring_bytes / 1048576:.2f} MiB; RSS idle "
              f"{f['rss_idle'] / 1024:.1f} MiB ({f['rss_empty'] / 1024:.1f} MiB fed no hours), "
              f"{f['rss_after'] / 1024:.1f} MiB after the requests below")
    print()
    heads = " | ".join(f"{label} bytes | {label} gzip'd | {label} CPU a request".strip() for label, _ in measured)
    print(f"| request | {heads} |")
    print("|---|" + "---:|---:|---:|" * len(measured))
    for i, (name, *_rest) in enumerate(measured[0][1]["rows"]):
        cells = []
        for _, f in measured:
            _, plain, zipped, cpu = f["rows"][i]
            cells += [str(plain), "-" if zipped is None else str(zipped), f"{cpu * 1000:.1f} ms"]
        print(f"| {name} | " + " | ".join(cells) + " |")
    print()
    for label, f in measured:
        print(f"{label + ' ' if label else ''}sample: {f['sample']}")


if __name__ == "__main__":
    sys.exit(main())
