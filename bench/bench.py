"""Side-by-side load benchmark of the service and nginx (the HTTP floor of this machine)."""
import argparse
import os
import re
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time

SERVICE_PORT = 18901
NGINX_PORT = 18902

WRK_SCRIPT = """
done = function(summary, latency, requests)
  io.write(string.format("RESULT %d %d %d %d %d\\n", summary.requests, summary.duration,
    latency:percentile(50), latency:percentile(99), summary.errors.status + summary.errors.connect +
    summary.errors.read + summary.errors.write + summary.errors.timeout))
end
"""

# Each connection waits 1 ms after an answer before its next request, so that
# both servers face the same offered load rather than as much as wrk can send.
PACED_SCRIPT = WRK_SCRIPT + """
function delay()
  return 1
end
"""

NGINX_CONF = """
worker_processes 2;
pid {dir}/nginx.pid;
error_log {dir}/nginx-error.log;
daemon off;
events {{ worker_connections 4096; }}
http {{
  access_log off;
  keepalive_requests 10000000;
  keepalive_timeout 75s;
  server {{
    listen 127.0.0.1:{port};
    root {dir}/html;
    location / {{ default_type application/json; }}
  }}
}}
"""


def disks_ini(count):
    sections = ['["parity"]\nid="WDC_WD80EFAX-68KNBN0_VAKAB1CL"\nstatus="DISK_OK"\nsize="7814026532"\n'
                'fsUsed="0"\nfsFree="0"\ntemp="34"\nnumErrors="0"\n']
    for i in range(1, count - 1):
        sections.append(f'["disk{i}"]\nid="ST8000VN004-2M2101_WSD{i:05d}"\nstatus="DISK_OK"\nsize="7814026532"\n'
                        f'fsSize="7811939620"\nfsUsed="{1234567 * i}"\nfsFree="{7811939620 - 1234567 * i}"\n'
                        f'temp="{30 + i % 10}"\nnumErrors="{i % 3}"\nrotational="1"\nspindownDelay="-1"\n')
    sections.append('["cache"]\nid="Samsung_SSD_970_EVO_Plus_1TB_S4EWNF0M"\nstatus="DISK_OK"\nsize="976762552"\n'
                    'fsUsed="123456789"\nfsFree="853305763"\ntemp="41"\nnumErrors="0"\nrotational="0"\n')
    return "".join(sections)


FAKE_DOCKER = """#!/bin/sh
if [ "$1" = "stats" ]; then
  printf '"%s"\\n' \\
    "0123456789ab,web,0.15%,45.2MiB / 15.5GiB,1.2kB / 0B,0B / 0B,12" \\
    "123456789abc,db,1.02%,310.5MiB / 15.5GiB,15.3MB / 9.8MB,120MB / 4.1GB,35" \\
    "23456789abcd,cache,0.00%,8.1MiB / 15.5GiB,648B / 0B,0B / 0B,4"
else
  echo '{"Containers":3,"ContainersRunning":3,"ContainersPaused":0,"ContainersStopped":0,"Images":7,"Driver":"overlay2"}'
fi
"""


def http_get(port, path, timeout=2.0):
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
        s.sendall(f"GET {path} HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n".encode())
        data = b""
        while True:
            chunk = s.recv(65536)
            if not chunk:
                break
            data += chunk
    head, _, body = data.partition(b"\r\n\r\n")
    return int(head.split()[1]), body


def vmrss_kb(pid):
    with open(f"/proc/{pid}/status") as f:
        return int(re.search(r"VmRSS:\s+(\d+)", f.read()).group(1))


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def service_pid(launcher_pid):
    """unshare and sh exec in turn, so the launcher's process becomes the service."""
    for _ in range(500):
        try:
            with open(f"/proc/{launcher_pid}/comm") as f:
                if f.read().strip() == "nimbrel-stats-a":
                    return launcher_pid
        except OSError:
            pass
        time.sleep(0.01)
    raise RuntimeError("service did not start")


def start_service(binary, work):
    # Private mount namespace: fixture state files at /var/local/arraymgr, fake docker first on PATH.
    script = (f"mount --make-rprivate / && mount -t tmpfs bench /var/local && mkdir /var/local/arraymgr && "
              f"mount --bind {work}/arraymgr /var/local/arraymgr && "
              f"PATH={work}/bin:$PATH exec {os.path.abspath(binary)} --port {SERVICE_PORT}")
    os.makedirs("/var/local", exist_ok=True)
    return subprocess.Popen(["unshare", "-m", "sh", "-c", script], stderr=subprocess.DEVNULL)


def wait_answer(port, path, deadline=5.0):
    end = time.monotonic() + deadline
    while time.monotonic() < end:
        try:
            return http_get(port, path)
        except OSError:
            time.sleep(0.0005)
    raise RuntimeError(f"no answer on port {port}")


def wrk(port, path, connections, duration, script):
    threads = min(2, connections)
    out = subprocess.run(["wrk", "-t", str(threads), "-c", str(connections), "-d", f"{duration}s",
                          "-s", script, f"http://127.0.0.1:{port}{path}"],
                         capture_output=True, text=True, check=True).stdout
    m = re.search(r"RESULT (\d+) (\d+) (\d+) (\d+) (\d+)", out)
    requests, duration_us, p50, p99, errors = map(int, m.groups())
    return {"rps": requests / (duration_us / 1e6), "p50": p50 / 1000, "p99": p99 / 1000,
            "requests": requests, "errors": errors}


def open_idle_connections(port, count):
    conns = []
    for _ in range(count):
        s = socket.create_connection(("127.0.0.1", port))
        s.sendall(b"GET /api/uptime HTTP/1.1\r\nHost: x\r\n\r\n")
        conns.append(s)
    for s in conns:
        s.settimeout(5)
        data = b""
        while b"\r\n\r\n" not in data:
            data += s.recv(4096)
    return conns


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--binary", required=True)
    parser.add_argument("--duration", type=int, default=5)
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--results", default=os.path.join(os.path.dirname(__file__), "RESULTS.md"))
    args = parser.parse_args()
    if os.geteuid() != 0:
        sys.exit("bench: needs root for the private mount namespace")

    import resource
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))

    work = tempfile.mkdtemp(prefix="nimbrel-bench-")
    os.makedirs(f"{work}/arraymgr")
    os.makedirs(f"{work}/bin")
    os.makedirs(f"{work}/html")
    with open(f"{work}/arraymgr/disks.ini", "w") as f:
        f.write(disks_ini(30))
    with open(f"{work}/arraymgr/cpuload.ini", "w") as f:
        f.write('[cpu]\nhost="12"\nguest="0"\n[cpu0]\nhost="10"\n[cpu1]\nhost="14"\n')
    with open(f"{work}/arraymgr/shares.ini", "w") as f:
        f.write('["appdata"]\nfree="900000"\nused="100000"\n')
    with open(f"{work}/bin/docker", "w") as f:
        f.write(FAKE_DOCKER)
    os.chmod(f"{work}/bin/docker", 0o755)
    with open(f"{work}/wrk.lua", "w") as f:
        f.write(WRK_SCRIPT)
    with open(f"{work}/paced.lua", "w") as f:
        f.write(PACED_SCRIPT)
    with open(f"{work}/nginx.conf", "w") as f:
        f.write(NGINX_CONF.format(dir=work, port=NGINX_PORT))

    lines = []

    def say(text=""):
        print(text, flush=True)
        lines.append(text)

    # Start to first answer, five times: the binary itself, started directly
    # (/api/ram needs no fixtures), without the namespace set-up.
    starts = []
    for _ in range(5):
        t0 = time.monotonic()
        direct = subprocess.Popen([args.binary, "--port", str(SERVICE_PORT)], stderr=subprocess.DEVNULL)
        wait_answer(SERVICE_PORT, "/api/ram")
        starts.append((time.monotonic() - t0) * 1000)
        direct.send_signal(signal.SIGTERM)
        direct.wait()
    launcher = start_service(args.binary, work)
    wait_answer(SERVICE_PORT, "/api/ram")
    pid = service_pid(launcher.pid)
    rss_idle = vmrss_kb(pid)

    _, ram_body = http_get(SERVICE_PORT, "/api/ram")
    with open(f"{work}/html/ram.json", "wb") as f:
        f.write(ram_body)
    nginx = subprocess.Popen(["nginx", "-c", f"{work}/nginx.conf"], stderr=subprocess.DEVNULL)
    wait_answer(NGINX_PORT, "/ram.json")

    routes = ["/api/ram", "/api/uptime", "/api/disks", "/api/docker/containers"]
    routes = [r for r in routes if http_get(SERVICE_PORT, r)[0] == 200]
    script = f"{work}/wrk.lua"
    results = {}
    cpu_before = cpu_seconds(pid)
    total_requests = 0
    for connections in (1, 32):
        for route in routes:
            ours, floor = [], []
            for _ in range(args.repeat):  # interleaved pairs
                r = wrk(SERVICE_PORT, route, connections, args.duration, script)
                total_requests += r["requests"]
                ours.append(r)
                floor.append(wrk(NGINX_PORT, "/ram.json", connections, args.duration, script))
            results[(route, connections)] = (ours, floor)
    paced = {}
    for route in routes:
        ours, floor = [], []
        for _ in range(args.repeat):
            r = wrk(SERVICE_PORT, route, 32, args.duration, f"{work}/paced.lua")
            total_requests += r["requests"]
            ours.append(r)
            floor.append(wrk(NGINX_PORT, "/ram.json", 32, args.duration, f"{work}/paced.lua"))
        paced[route] = (ours, floor)
    cpu_used = cpu_seconds(pid) - cpu_before
    rss_after = vmrss_kb(pid)

    conns = open_idle_connections(SERVICE_PORT, 2000)
    time.sleep(0.5)
    rss_idle_conns = vmrss_kb(pid)
    new_client_status, _ = http_get(SERVICE_PORT, "/api/ram")
    for s in conns:
        s.close()
    time.sleep(1.0)
    rss_closed = vmrss_kb(pid)

    nginx.send_signal(signal.SIGQUIT)
    nginx.wait()
    launcher.send_signal(signal.SIGTERM)
    exit_status = launcher.wait()

    med = statistics.median
    say(f"# Benchmark results\n")
    say(f"Machine: {os.cpu_count()} cores; wrk {args.duration} s per run, {args.repeat} interleaved pairs per row "
        f"(medians); nginx serves the exact bytes of /api/ram's answer as a static file.\n")
    say("| route | conns | service req/s | nginx req/s | ratio | p50 ms (svc / nginx) | p99 ms (svc / nginx) | p99 ratio |")
    say("|---|---|---|---|---|---|---|---|")
    def medians(ours, floor):
        """The medians of both servers' runs: rate, p50, p99 (each a pair), and the service's errors."""
        pair = lambda key: (med(r[key] for r in ours), med(r[key] for r in floor))
        return pair("rps"), pair("p50"), pair("p99"), sum(r["errors"] for r in ours)

    for (route, connections), (ours, floor) in results.items():
        (rps, frps), (p50, fp50), (p99, fp99), errors = medians(ours, floor)
        say(f"| {route} | {connections} | {rps:,.0f} | {frps:,.0f} | {rps / frps:.2f} | {p50:.3f} / {fp50:.3f} | "
            f"{p99:.3f} / {fp99:.3f} | {p99 / fp99:.2f} |" + (f" errors: {errors}" if errors else ""))
    say("")
    say("Paced: 32 connections, each waiting 1 ms between an answer and its next request, so that both servers "
        "get about the same offered load whatever their top rates (wrk shares the two cores with them).\n")
    say("| route (paced) | conns | service req/s | nginx req/s | p50 ms (svc / nginx) | p99 ms (svc / nginx) | p99 ratio |")
    say("|---|---|---|---|---|---|---|")
    for route, (ours, floor) in paced.items():
        (rps, frps), (p50, fp50), (p99, fp99), errors = medians(ours, floor)
        say(f"| {route} | 32 | {rps:,.0f} | {frps:,.0f} | {p50:.3f} / {fp50:.3f} | {p99:.3f} / {fp99:.3f} | "
            f"{p99 / fp99:.2f} |" + (f" errors: {errors}" if errors else ""))
    say("")
    say("| measure | value |")
    say("|---|---|")
    say(f"| VmRSS idle | {rss_idle / 1024:.1f} MiB |")
    say(f"| VmRSS after the load | {rss_after / 1024:.1f} MiB |")
    say(f"| VmRSS with 2,000 idle keep-alive connections | {rss_idle_conns / 1024:.1f} MiB (new client answered: {new_client_status}) |")
    say(f"| VmRSS after they closed | {rss_closed / 1024:.1f} MiB |")
    say(f"| start to first answer (median of 5) | {med(starts):.1f} ms (min {min(starts):.1f}) |")
    say(f"| CPU time per 1,000 requests | {cpu_used / total_requests * 1000 * 1000:.1f} ms ({total_requests:,} requests) |")
    say(f"| exit status after SIGTERM | {exit_status} |")
    with open(args.results, "w") as f:
        f.write("\n".join(lines) + "\n")
    shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
