"""The container figures at scale: collection time and scrape CPU against a real Docker daemon.

A private Docker daemon (tests/support/private_dockerd) runs 10, 50 and then 100 idle busybox
containers; the service reads its API for /metrics. Each scrape comes after the 5 s for which a
collection serves, so each one starts a collection of its own. Beside it, `docker stats --no-stream`
for the same containers. With --before REV, the service built from that revision is measured in the
same run, count by count. Writes the "Containers" section of bench/RESULTS.md.
"""
import argparse
import os
import re
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
PRIVATE_DOCKERD = os.path.join(ROOT, "tests/support/private_dockerd")
IMAGE = "nimbrel-test-busybox:1"
PORT = 18903
REUSE_SECONDS = 5  # a collection serves the scrapes of this long


def build_revision(rev):
    """The service binary of an earlier revision, built in build/before-REV."""
    out = os.path.join(ROOT, "build", f"before-{rev}")
    src = os.path.join(out, "src")
    binary = os.path.join(out, "build", "nimbrel-stats-api")
    if not os.path.exists(binary):
        os.makedirs(src, exist_ok=True)
        subprocess.run(f"git -C {ROOT} archive {rev} | tar -x -C {src}", shell=True, check=True)
        subprocess.run(["cmake", "-S", src, "-B", os.path.join(out, "build"), "-G", "Ninja",
                        "-DCMAKE_BUILD_TYPE=Release", "-DBUILD_TESTING=OFF"], check=True, stdout=subprocess.DEVNULL)
        subprocess.run(["cmake", "--build", os.path.join(out, "build"), "--target", "nimbrel-stats-api"], check=True)
    return binary


def cpu_ns(pid):
    """CPU time of all the process's threads so far, in nanoseconds."""
    total = 0
    for task in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{task}/schedstat") as f:
                total += int(f.read().split()[0])
        except OSError:
            pass  # a thread that has ended meanwhile
    return total


def process_tree(pid):
    """The process and its descendants (dockerd and the containerd it starts)."""
    pids = [pid]
    for p in os.listdir("/proc"):
        if not p.isdigit():
            continue
        try:
            with open(f"/proc/{p}/stat") as f:
                parent = int(f.read().rsplit(")", 1)[1].split()[1])
        except (OSError, IndexError, ValueError):
            continue
        if parent == pid:
            pids += process_tree(int(p))
    return pids


def http_get(path, timeout):
    import socket
    with socket.create_connection(("127.0.0.1", PORT), timeout=timeout) as s:
        s.sendall(f"GET {path} HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n".encode())
        data = b""
        while chunk := s.recv(65536):
            data += chunk
    head, _, body = data.partition(b"\r\n\r\n")
    return int(head.split()[1]), body.decode()


def docker(host, *args, check=True):
    return subprocess.run(["docker", *args], env={**os.environ, "DOCKER_HOST": host}, check=check,
                          capture_output=True, text=True)


def measure_service(binary, host, dockerd_pids, count, repeat):
    """Per scrape: the collection time it reports, its CPU, the daemon's CPU and the containers it has."""
    env = {**os.environ, "DOCKER_HOST": host}
    service = subprocess.Popen([binary, "--port", str(PORT)], env=env, stderr=subprocess.DEVNULL)
    try:
        for _ in range(100):
            try:
                http_get("/api/ram", 1)
                break
            except OSError:
                time.sleep(0.05)
        runs = []
        for _ in range(repeat):
            time.sleep(REUSE_SECONDS + 0.3)  # past the last collection's reuse
            ours0, daemon0, t0 = cpu_ns(service.pid), sum(cpu_ns(p) for p in dockerd_pids), time.monotonic()
            status, text = http_get("/metrics", 20)
            wall = time.monotonic() - t0
            ours1, daemon1 = cpu_ns(service.pid), sum(cpu_ns(p) for p in dockerd_pids)
            if status != 200:
                sys.exit(f"bench: /metrics answered {status}")
            duration = re.search(r'^nimbrel_source_duration_seconds\{source="docker"\} (\S+)$', text, re.M)
            up = re.search(r'^nimbrel_source_up\{source="docker"\} (\S+)$', text, re.M)
            with_figures = len(re.findall(r"^nimbrel_container_cpu_seconds_total\{", text, re.M))
            runs.append({"collection": float(duration.group(1)) if duration else float("nan"),
                         "wall": wall, "cpu_ms": (ours1 - ours0) / 1e6, "daemon_cpu_ms": (daemon1 - daemon0) / 1e6,
                         "up": up.group(1) if up else "none", "with_figures": with_figures})
        return runs
    finally:
        service.terminate()
        service.wait()


def measure_docker_stats(host, repeat):
    times = []
    for _ in range(repeat):
        t0 = time.monotonic()
        docker(host, "stats", "--no-stream", "--format", "{{.Name}} {{.CPUPerc}} {{.MemUsage}}")
        times.append(time.monotonic() - t0)
    return times


def median(values):
    values = sorted(values)
    return values[len(values) // 2] if len(values) % 2 else (values[len(values) // 2 - 1] + values[len(values) // 2]) / 2


def replace_section(results, heading, lines):
    """RESULTS.md with `heading`'s section (to the next "## " or the end) replaced by `lines`."""
    text = open(results).read() if os.path.exists(results) else ""
    section = "\n".join(lines) + "\n"
    start = text.find(heading)
    if start < 0:
        return text.rstrip("\n") + "\n\n" + section
    end = text.find("\n## ", start + len(heading))
    return text[:start] + section + (text[end + 1:] if end >= 0 else "")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--binary", required=True)
    parser.add_argument("--before", help="a revision to measure beside it (built in build/before-REV)")
    parser.add_argument("--counts", type=int, nargs="+", default=[10, 50, 100])
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--results", default=os.path.join(os.path.dirname(__file__), "RESULTS.md"))
    args = parser.parse_args()
    if os.geteuid() != 0:
        sys.exit("bench: a Docker daemon needs root")
    binaries = [("after", os.path.abspath(args.binary))]
    if args.before:
        binaries.insert(0, (f"before ({args.before})", build_revision(args.before)))

    load_before = open("/proc/loadavg").read().split()[:3]
    work = tempfile.mkdtemp(prefix="nbc.", dir="/tmp")  # short: the daemon's sockets live below it
    started = subprocess.run([PRIVATE_DOCKERD, "start", work], capture_output=True, text=True)
    if started.returncode != 0:
        sys.exit("bench: the private Docker daemon did not start: " + started.stderr)
    host = started.stdout.strip()
    rows = []
    try:
        dockerd_pids = process_tree(int(open(f"{work}/dockerd.pid").read()))
        running = 0
        for count in args.counts:
            while running < count:
                docker(host, "run", "-d", "--network", "none", "--name", f"bench-{running}", IMAGE, "sleep", "1000000")
                running += 1
            time.sleep(2)  # the daemon settles after the starts
            by_binary = {label: measure_service(binary, host, dockerd_pids, count, args.repeat)
                         for label, binary in binaries}
            rows.append((count, by_binary, measure_docker_stats(host, args.repeat)))
            for label, runs in by_binary.items():
                print(count, label, runs, flush=True)
    finally:
        subprocess.run([PRIVATE_DOCKERD, "stop", work], capture_output=True)
    load_after = open("/proc/loadavg").read().split()[:3]

    lines = ["## Containers\n",
             f"`bench/run --containers{' --before ' + args.before if args.before else ''}`: a private Docker daemon "
             f"({docker_version()}, storage vfs) with that many idle busybox containers; the service reads its API "
             f"for /metrics. {args.repeat} scrapes per row, each {REUSE_SECONDS + 0.3:g} s after the last, so each "
             f"starts a collection of its own (medians; every scrape counted in the last column). Collection: "
             f"`nimbrel_source_duration_seconds{{source=\"docker\"}}`; service CPU: all its threads during the "
             f"scrape; daemon CPU: dockerd and its containerd meanwhile. `docker stats --no-stream` for the same "
             f"containers beside it. Load average before: {' '.join(load_before)}; after: {' '.join(load_after)} "
             f"(other work shared the 2 cores).\n",
             "| containers | binary | collection s | scrape wall s | service CPU ms | daemon CPU ms | "
             "source up | containers with figures, each scrape | `docker stats --no-stream` s |",
             "|---|---|---|---|---|---|---|---|---|"]
    for count, by_binary, stats_times in rows:
        for label, runs in by_binary.items():
            lines.append(f"| {count} | {label} | {median([r['collection'] for r in runs]):.2f} | "
                         f"{median([r['wall'] for r in runs]):.2f} | {median([r['cpu_ms'] for r in runs]):.1f} | "
                         f"{median([r['daemon_cpu_ms'] for r in runs]):.0f} | "
                         f"{' '.join(r['up'] for r in runs)} | {' '.join(str(r['with_figures']) for r in runs)} | "
                         f"{median(stats_times):.2f} |")
    print("\n".join(lines))
    text = replace_section(args.results, "## Containers", lines)
    with open(args.results, "w") as f:
        f.write(text)


def docker_version():
    out = subprocess.run(["dockerd", "--version"], capture_output=True, text=True).stdout.strip()
    return out.split(",")[0] if out else "dockerd"


if __name__ == "__main__":
    main()
