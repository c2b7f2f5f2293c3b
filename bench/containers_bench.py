"""The container figures at scale: scrape time and CPU, ours and the Docker side's, against a real Docker daemon.

A private Docker daemon (tests/support/private_dockerd) runs 10, 30, 50 and then 100 idle busybox
containers; the service reads its API for /metrics. Each scrape comes after the 5 s for which an
earlier revision's collection serves, so each one starts a collection of its own. "Docker side" is
the CPU time of dockerd, its containerd and that daemon's shims (summed over their threads from
/proc/PID/task/*/schedstat, in ns) across the scrape, less their idle rate measured over the 2 s
just before it. Beside it, `docker stats --no-stream` for the same containers. With --before REV,
the service built from that revision is measured in the same run, count by count. Writes the
"Containers" section of bench/RESULTS.md.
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


def docker_side(dockerd_pid, work):
    """dockerd, the containerd it starts, and the shims of its containers (which leave its tree)."""
    pids = process_tree(dockerd_pid)
    for p in os.listdir("/proc"):
        if not p.isdigit():
            continue
        try:
            with open(f"/proc/{p}/cmdline", "rb") as f:
                args = f.read().decode(errors="replace")
        except OSError:
            continue
        if "containerd-shim" in args and work in args and int(p) not in pids:
            pids.append(int(p))
    return pids


def side_cpu(pids):
    return sum(cpu_ns(p) for p in pids if os.path.exists(f"/proc/{p}"))


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


IDLE_SECONDS = 2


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


# The first scrape inspects every container (in older revisions the second did again, as their
# event stream began after the first inspections were asked for). From the third on, a scrape is
# what the service costs from then on: those are the rows' medians, the first scrape beside them.
WARMUP = 2


def measure_service(binary, host, dockerd_pids, count, repeat):
    """Per scrape: the collection time it reports, its CPU, the daemon's CPU and the containers it has;
    the first WARMUP scrapes first."""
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
        for _ in range(repeat + WARMUP):
            time.sleep(REUSE_SECONDS + 0.3 - IDLE_SECONDS)  # past the last collection's reuse
            idle0, i0 = side_cpu(dockerd_pids), time.monotonic()
            time.sleep(IDLE_SECONDS)
            ours0, daemon0, t0 = cpu_ns(service.pid), side_cpu(dockerd_pids), time.monotonic()
            idle_rate = (daemon0 - idle0) / (t0 - i0)  # ns per s
            status, text = http_get("/metrics", 20)
            wall = time.monotonic() - t0
            ours1, daemon1 = cpu_ns(service.pid), side_cpu(dockerd_pids)
            if status != 200:
                sys.exit(f"bench: /metrics answered {status}")
            duration = re.search(r'^nimbrel_source_duration_seconds\{source="docker"\} (\S+)$', text, re.M)
            up = re.search(r'^nimbrel_source_up\{source="docker"\} (\S+)$', text, re.M)
            with_figures = len(re.findall(r"^nimbrel_container_cpu_seconds_total\{", text, re.M))
            runs.append({"collection": float(duration.group(1)) if duration else float("nan"),
                         "wall": wall, "cpu_ms": (ours1 - ours0) / 1e6,
                         "daemon_cpu_ms": (daemon1 - daemon0 - idle_rate * wall) / 1e6,
                         "up": up.group(1) if up else "none", "with_figures": with_figures,
                         "rss_kib": rss_kib(service.pid)})
        return runs
    finally:
        service.terminate()
        service.wait()


def measure_docker_stats(host, dockerd_pids, repeat):
    """Per run: its wall time, the tool's CPU, the Docker side's CPU less its idle rate."""
    runs = []
    for _ in range(repeat):
        idle0, i0 = side_cpu(dockerd_pids), time.monotonic()
        time.sleep(IDLE_SECONDS)
        daemon0, t0 = side_cpu(dockerd_pids), time.monotonic()
        idle_rate = (daemon0 - idle0) / (t0 - i0)
        before = os.times()
        docker(host, "stats", "--no-stream", "--format", "{{.Name}} {{.CPUPerc}} {{.MemUsage}}")
        after = os.times()
        wall = time.monotonic() - t0
        daemon1 = side_cpu(dockerd_pids)
        runs.append({"wall": wall,
                     "cpu_ms": ((after.children_user + after.children_system) -
                                (before.children_user + before.children_system)) * 1e3,
                     "daemon_cpu_ms": (daemon1 - daemon0 - idle_rate * wall) / 1e6})
    return runs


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
    parser.add_argument("--counts", type=int, nargs="+", default=[10, 30, 50, 100])
    parser.add_argument("--repeat", type=int, default=5)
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
        dockerd_pid = int(open(f"{work}/dockerd.pid").read())
        running = 0
        for count in args.counts:
            while running < count:
                docker(host, "run", "-d", "--network", "none", "--name", f"bench-{running}", IMAGE, "sleep", "1000000")
                running += 1
            time.sleep(2)  # the daemon settles after the starts
            dockerd_pids = docker_side(dockerd_pid, work)
            by_binary = {label: measure_service(binary, host, dockerd_pids, count, args.repeat)
                         for label, binary in binaries}
            rows.append((count, by_binary, measure_docker_stats(host, dockerd_pids, args.repeat)))
            for label, runs in by_binary.items():
                print(count, label, runs, flush=True)
    finally:
        subprocess.run([PRIVATE_DOCKERD, "stop", work], capture_output=True)
    load_after = open("/proc/loadavg").read().split()[:3]

    lines = ["## Containers\n",
             f"`bench/run --containers{' --before ' + args.before if args.before else ''}`: a private Docker daemon "
             f"({docker_version()}, {cgroup_kind()}, storage vfs) with that many idle busybox containers; the "
             f"service reads its API for /metrics. {args.repeat} scrapes per row after {WARMUP} first ones, each "
             f"{REUSE_SECONDS + 0.3:g} s after the last, so each has a fresh collection (medians; every scrape "
             f"counted in the last columns). The first scrape of a service just started (it inspects every "
             f"container; in revisions whose event stream began after it, the second did again) is in the column beside. "
             f"Wall: the scrape as the client waits for it. Service CPU: all its threads during the scrape. Docker "
             f"side: dockerd, its containerd and its containers' shims, all their threads (schedstat, ns), during "
             f"the scrape, less their idle rate over the {IDLE_SECONDS} s before it. Collection: "
             f"`nimbrel_source_duration_seconds{{source=\"docker\"}}`. RSS: the service's after the scrapes. "
             f"`docker stats --no-stream` for the same containers beside it (its CPU: the tool's own). Before and "
             f"after are measured side by side in one run, on a machine that other work shared (load average "
             f"before: {' '.join(load_before)}; after: {' '.join(load_after)}): compare the rows of one count.\n",
             "| containers | what | wall s | service CPU ms | Docker side CPU ms | collection s | RSS MiB | "
             "first scrape: wall s, service ms, Docker side ms | source up, each scrape | "
             "containers with figures, each scrape |",
             "|---|---|---|---|---|---|---|---|---|---|"]
    for count, by_binary, stats_runs in rows:
        for label, all_runs in by_binary.items():
            first, runs = all_runs[0], all_runs[WARMUP:]
            lines.append(f"| {count} | `/metrics`, {label} | {median([r['wall'] for r in runs]):.3f} | "
                         f"{median([r['cpu_ms'] for r in runs]):.1f} | "
                         f"{median([r['daemon_cpu_ms'] for r in runs]):.1f} | "
                         f"{median([r['collection'] for r in runs]):.3f} | "
                         f"{median([r['rss_kib'] for r in runs]) / 1024:.1f} | "
                         f"{first['wall']:.3f}, {first['cpu_ms']:.1f}, {first['daemon_cpu_ms']:.1f} | "
                         f"{' '.join(r['up'] for r in all_runs)} | "
                         f"{' '.join(str(r['with_figures']) for r in all_runs)} |")
        lines.append(f"| {count} | `docker stats --no-stream` | {median([r['wall'] for r in stats_runs]):.3f} | "
                     f"{median([r['cpu_ms'] for r in stats_runs]):.0f} (the tool) | "
                     f"{median([r['daemon_cpu_ms'] for r in stats_runs]):.1f} | | | | | |")
    print("\n".join(lines))
    text = replace_section(args.results, "## Containers", lines)
    with open(args.results, "w") as f:
        f.write(text)


def cgroup_kind():
    return "cgroup v2" if os.path.exists("/sys/fs/cgroup/cgroup.controllers") else "cgroup v1"


def docker_version():
    out = subprocess.run(["dockerd", "--version"], capture_output=True, text=True).stdout.strip()
    return out.split(",")[0] if out else "dockerd"


if __name__ == "__main__":
    main()
