"""Side-by-side load benchmark of the service and nginx (the HTTP floor of this machine).

Every JSON route, /metrics plain and gzip'd and the status page (gzip'd) are measured
against nginx serving that row's exact answer as a static file at the same path (a gzip'd
one with Content-Encoding: gzip), with the realistic 30-disk array as the state directory,
the test's fake docker (3 containers) behind the container routes (their cache warm) and a
stand-in for the Docker daemon's API with 50 containers (45 running, 2 paused, 3 exited)
behind /metrics (its figures serve 5 s), eight interfaces and seven temperature sensors (a
fixture). With --before REV, /metrics of that revision beside this one's, under wrk and at a
scraper's pace (one scrape every 15 s). Beside them, a peer:
Debian's prometheus-node-exporter with its default collectors, its /metrics measured with the
same runs, interleaved with the service's, and stopped at the end. Then the status page is left
open for two minutes in headless Chromium, and the CPU time it costs the service is measured,
as is the idle service's (its sampler's) beforehand; both beside their goals.
"""
import argparse
import os
import re
import shutil
import signal
import socket
import socketserver
import statistics
import subprocess
import sys
import tempfile
import threading
import time

SERVICE_PORT = 18901
NGINX_PORT = 18902
TLS_PORT = 18903    # the same service with a web configuration file: TLS
AUTH_PORT = 18904   # and with basic authentication over plain HTTP
ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
STATE_DIR = os.path.join(ROOT, "tests/fixtures/arraymgr/array_30_disks")
# The whole bench runs in network and mount namespaces of its own, with eight interfaces of the
# kernel's besides lo (three veth pairs, two bridges with a port each; this kernel may lack the dummy
# and bond kinds): the service, nginx and wrk meet on its loopback.
BENCH_NETNS = "NIMBREL_BENCH_NETNS"
NETNS_SETUP = ("mount --make-rprivate / && mount -t sysfs sysfs /sys && ip link set lo up && "
               "for i in 0 2 4; do ip link add bench-veth$i type veth peer name bench-veth$((i + 1)); done && "
               "ip link add br-bench0 type bridge && ip link add br-bench1 type bridge && "
               "ip link set bench-veth1 master br-bench0 && ip link set bench-veth3 master br-bench1 && "
               "for l in $(ls /sys/class/net); do ip link set $l up; done")
SAMPLER_IDLE_SECONDS = 120
# Seven temperature sensors under /sys/class/hwmon (a CPU chip with package and core sensors, a board
# chip's and ACPI's; a drive's, which is not read) where the machine may have none: the tests' fixture.
SENSORS_FIXTURE = os.path.join(ROOT, "tests/fixtures/sys/cpu_package_and_cores")
FAKE_DOCKER = os.path.join(ROOT, "tests/fixtures/bin/docker")

GZIP = "Accept-Encoding: gzip"


class Row:
    """One row of the tables: what it is called, the request (path and headers), the status it answers
    with, and the file under nginx's root that holds its exact answer (nginx's copy of it)."""

    def __init__(self, label, path, headers=(), status=200, static=None):
        self.label, self.path, self.headers, self.status = label, path, list(headers), status
        self.static = static or path

    def request_headers(self):
        return "".join(f"{h}\r\n" for h in self.headers)


# Every JSON route (a path parameter filled in with a name the fixtures have), /metrics plain and
# gzip'd (nginx's copy beside it as metrics.gz, served by gzip_static), and the status page asked
# as a browser asks for it: the page is kept compressed, and sent so. The fixture array is not
# healthy (two disks and a share over 90 %): its verdict is a 503.
ROWS = [Row(path, path) for path in (
    "/api/cpu", "/api/disks", "/api/disk/disk7", "/api/shares", "/api/share/media", "/api/ram", "/api/loadavg",
    "/api/uptime", "/api/docker/containers", "/api/docker/container/web", "/api/docker/info", "/api/network",
    "/api/array", "/api/sensors", "/metrics")] + [
    Row("/metrics (gzip)", "/metrics", [GZIP], static="/metrics.gz"),
    Row("/api/health (503)", "/api/health", status=503),
    Row("/ (gzip)", "/", [GZIP], static="/index.html.gz"),
]
ROW_LABELS = [row.label for row in ROWS]


def find_row(name):
    """A row by its label, or by its path when only one row has that path."""
    for row in ROWS:
        if row.label == name:
            return row
    by_path = [row for row in ROWS if row.path == name]
    if len(by_path) == 1:
        return by_path[0]
    raise argparse.ArgumentTypeError(f"no row {name!r}; the rows: " + ", ".join(repr(label) for label in ROW_LABELS))


PAGE_OPEN = os.path.join(ROOT, "bench/page_open.js")
PAGE_MINUTE = 60
PAGE_SECONDS = 120  # the open page's run: two minutes, given per minute
PAGE_BUDGET_MS = 30  # what an open page may cost the service a minute, at the default refresh
SAMPLER_BUDGET_PERCENT = 0.1  # of one core
METRICS_GROWTH_BUDGET = 0.15  # CPU per scrape with the interfaces', disks' activity and sensors' families

# What the fake docker prints (read from FAKE_DOCKER_DIR).
DOCKER_STATS = ('"0123456789ab,web,0.15%,45.2MiB / 15.5GiB,1.2kB / 0B,0B / 0B,12"\n'
                '"123456789abc,db,1.02%,310.5MiB / 15.5GiB,15.3MB / 9.8MB,120MB / 4.1GB,35"\n'
                '"23456789abcd,cache,0.00%,8.1MiB / 15.5GiB,648B / 0B,0B / 0B,4"\n')
DOCKER_INFO = ('{"Containers":3,"ContainersRunning":3,"ContainersPaused":0,"ContainersStopped":0,'
               '"Images":7,"Driver":"overlay2"}\n')

# What the stand-in for the Docker daemon's API answers: 50 containers, 45 running, 3 exited
# (with their exit codes) and 2 paused, a third of them with a health check; each one's
# figures differ a little, as a real host's do. Made once, from a fixed seed.
ENGINE_NAMES = ["web", "db", "cache"] + [f"app-{n:02d}" for n in range(4, 51)]
ENGINE_EXITED = {"app-17": (0, False), "app-29": (1, False), "app-41": (137, True)}  # exit code, OOM kill
ENGINE_PAUSED = {"app-23", "app-36"}
ENGINE_HEALTH = {"app-12": "unhealthy", "app-33": "starting"}  # the rest of those with a check: healthy
ENGINE_IMAGES = ["nginx:1.25", "postgres:16", "redis:7", "node:20-slim", "python:3.12-slim", "alpine:3.19"]


def engine_containers():
    """Per container: its listing, its inspection and (running or paused) its stats, as the daemon's JSON."""
    import hashlib
    import json
    import random
    rng = random.Random(50)
    containers = []
    for n, name in enumerate(ENGINE_NAMES):
        cid = hashlib.sha256(f"bench-{name}".encode()).hexdigest()
        image = ENGINE_IMAGES[n] if n < 3 else ENGINE_IMAGES[3 + n % 3]
        state = "exited" if name in ENGINE_EXITED else "paused" if name in ENGINE_PAUSED else "running"
        exit_code, oom = ENGINE_EXITED.get(name, (0, False))
        started = f"2026-12-{rng.randint(1, 15 if state == 'exited' else 16):02d}T{rng.randint(0, 23):02d}:{rng.randint(0, 59):02d}:" \
                  f"{rng.randint(0, 59):02d}.{rng.randint(0, 999999999):09d}Z"
        state_json = {"Status": state, "Running": state != "exited", "Paused": state == "paused",
                      "OOMKilled": oom, "ExitCode": exit_code, "StartedAt": started,
                      "FinishedAt": "2026-12-16T22:14:03.402118335Z" if state == "exited" else "0001-01-01T00:00:00Z"}
        if n % 3 == 0 or name in ENGINE_HEALTH:
            state_json["Health"] = {"Status": ENGINE_HEALTH.get(name, "healthy"), "FailingStreak": 0}
        inspect = {"Id": cid, "Name": f"/{name}", "RestartCount": rng.choice([0] * 8 + [1, 2, 5]),
                   "State": state_json, "Config": {"Image": image}}
        stats = None
        if state != "exited":
            usage = rng.randint(8, 900) * 1024 * 1024 + rng.randint(0, 1 << 20)
            stats = {"read": "2026-12-17T09:00:00.000000000Z",
                     "pids_stats": {"current": rng.randint(1, 80)},
                     "networks": {"eth0": {"rx_bytes": rng.randint(1000, 5 << 30), "tx_bytes": rng.randint(0, 2 << 30)}},
                     "blkio_stats": {"io_service_bytes_recursive": [
                         {"major": 8, "minor": 0, "op": "read", "value": rng.randint(0, 4 << 30)},
                         {"major": 8, "minor": 0, "op": "write", "value": rng.randint(0, 8 << 30)}]},
                     "cpu_stats": {"cpu_usage": {"total_usage": rng.randint(10**8, 4 * 10**13)}},
                     "memory_stats": {"usage": usage, "limit": 16642998272,
                                      "stats": {"inactive_file": rng.randint(0, usage // 4)}}}
        listing = {"Id": cid, "Names": [f"/{name}"], "Image": image, "State": state}
        containers.append((listing, json.dumps(inspect), json.dumps(stats) if stats else None))
    return containers


def engine_answers():
    """The stand-in's answer to each path it knows (the query left out)."""
    import json
    containers = engine_containers()
    states = [listing["State"] for listing, _, _ in containers]
    answers = {"/containers/json": json.dumps([listing for listing, _, _ in containers]),
               "/info": json.dumps({"Containers": len(states), "ContainersRunning": states.count("running"),
                                    "ContainersPaused": states.count("paused"),
                                    "ContainersStopped": states.count("exited"), "Images": 12,
                                    "Driver": "overlay2", "ServerVersion": "24.0.7"})}
    for listing, inspect, stats in containers:
        answers[f"/containers/{listing['Id']}/json"] = inspect
        if stats:
            answers[f"/containers/{listing['Id']}/stats"] = stats
    return answers


ENGINE_ANSWERS = engine_answers()


class EngineHandler(socketserver.StreamRequestHandler):
    def handle(self):
        request = self.rfile.readline().split()
        if len(request) < 2:
            return  # a connection closed before its request (a collection given up)
        path = request[1].decode().split("?", 1)[0]
        while self.rfile.readline() not in (b"\r\n", b""):
            pass
        body = ENGINE_ANSWERS.get(path)
        status = "200 OK" if body is not None else "404 Not Found"
        if body is None:
            body = '{"message":"No such container"}'
        self.wfile.write(f"HTTP/1.1 {status}\r\nContent-Type: application/json\r\nContent-Length: {len(body)}\r\n"
                         f"Connection: close\r\n\r\n{body}".encode())


class EngineServer(socketserver.ThreadingUnixStreamServer):
    daemon_threads = True
    request_queue_size = 512  # the service asks up to 128 at once (the default 5 refuses some)

    def handle_error(self, request, client_address):
        if not isinstance(sys.exc_info()[1], BrokenPipeError):  # the service gave up a collection
            super().handle_error(request, client_address)


def start_engine(socket_path):
    server = EngineServer(socket_path, EngineHandler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server


WRK_SCRIPT = """
done = function(summary, latency, requests)
  io.write(string.format("RESULT %d %d %d %d %d %d\\n", summary.requests, summary.duration,
    latency:percentile(50), latency:percentile(99), summary.errors.connect + summary.errors.read +
    summary.errors.write + summary.errors.timeout, summary.errors.status))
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
    listen 127.0.0.1:{port} reuseport;  # each worker its own share of the connections
    root {dir}/html;
    location / {{ default_type application/json; }}
    location = /metrics {{
      default_type "text/plain; version=0.0.4; charset=utf-8";
      gzip_static on;
    }}
    location = / {{
      default_type "text/html; charset=utf-8";
      add_header Content-Encoding gzip;
      add_header Vary Accept-Encoding;
      try_files /index.html.gz =404;
    }}
  }}
}}
"""


def http_exchange(port, path, timeout=2.0, headers=""):
    """Status, head (its lines, lower-cased) and body of one request; a chunked body comes joined."""
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
        s.sendall(f"GET {path} HTTP/1.1\r\nHost: x\r\n{headers}Connection: close\r\n\r\n".encode())
        data = b""
        while True:
            chunk = s.recv(65536)
            if not chunk:
                break
            data += chunk
    head, _, body = data.partition(b"\r\n\r\n")
    lines = head.decode("latin-1").lower().split("\r\n")
    if "transfer-encoding: chunked" in lines:
        joined = b""
        while True:
            size_line, _, body = body.partition(b"\r\n")
            size = int(size_line.split(b";")[0], 16)
            if size == 0:
                break
            joined += body[:size]
            body = body[size + 2:]
        body = joined
    return int(head.split()[1]), lines, body


def http_get(port, path, timeout=2.0, headers=""):
    status, _, body = http_exchange(port, path, timeout, headers)
    return status, body


def vmrss_kb(pid):
    with open(f"/proc/{pid}/status") as f:
        return int(re.search(r"VmRSS:\s+(\d+)", f.read()).group(1))


def cpu_seconds(pids):
    """User and system time of these processes, all their threads together."""
    total = 0
    for pid in pids:
        with open(f"/proc/{pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        total += int(fields[11]) + int(fields[12])
    return total / os.sysconf("SC_CLK_TCK")


def children(pid):
    found = []
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open(f"/proc/{entry}/stat") as f:
                    if int(f.read().rsplit(")", 1)[1].split()[1]) == pid:
                        found.append(int(entry))
            except OSError:
                pass
    return found


def service_pid(launcher_pid, binary):
    """unshare and sh exec in turn, so the launcher's process becomes the service (whatever its file's name)."""
    for _ in range(500):
        try:
            if os.readlink(f"/proc/{launcher_pid}/exe") == os.path.realpath(binary):
                return launcher_pid
        except OSError:
            pass
        time.sleep(0.01)
    raise RuntimeError("service did not start")


# The CPUs the servers run on (the service, nginx, the node exporter) and those
# of the load generator: set by --cpus. On a machine of 4 cores or more the
# servers get two (a 2-core NAS) and wrk the others, so that wrk's own work
# neither slows the servers nor caps their rates; on a smaller one all share all.
CPUS = {"servers": None, "load": None}


def pinned(command, role):
    """The command run on the CPUs of its role (servers or load), if they are set."""
    cpus = CPUS[role]
    return ["taskset", "-c", cpus, *command] if cpus else command


def choose_cpus(wanted):
    usable = sorted(os.sched_getaffinity(0))
    if wanted == "none" or (wanted == "auto" and len(usable) < 4):
        return
    servers = usable[:2] if wanted == "auto" else [int(c) for c in wanted.split(",")]
    CPUS["servers"] = ",".join(map(str, servers))
    CPUS["load"] = ",".join(str(c) for c in usable if c not in servers)


def start_service(binary, work, port=SERVICE_PORT, extra=""):
    # Private mount namespace: the 30-disk array at /var/local/arraymgr, the sensors' fixture at
    # /sys/class/hwmon and /sys/class/thermal (on a tmpfs over /sys/class, the kernel's net put back
    # in place: its entries are links relative to it), the fake docker first on PATH.
    net = f"{work}/sys-class-net-{port}"
    os.makedirs(net, exist_ok=True)
    script = (f"mount --make-rprivate / && mount -t tmpfs bench /var/local && mkdir /var/local/arraymgr && "
              f"mount --bind {STATE_DIR} /var/local/arraymgr && "
              f"mount --bind /sys/class/net {net} && mount -t tmpfs bench-sys /sys/class && "
              f"mkdir /sys/class/net /sys/class/hwmon /sys/class/thermal && mount --bind {net} /sys/class/net && "
              f"mount --bind {SENSORS_FIXTURE}/hwmon /sys/class/hwmon && "
              f"mount --bind {SENSORS_FIXTURE}/thermal /sys/class/thermal && "
              f"FAKE_DOCKER_DIR={work}/docker PATH={work}/bin:$PATH DOCKER_HOST=unix://{work}/engine.sock "
              f"exec {os.path.abspath(binary)} "
              f"--port {port} {extra}")
    os.makedirs("/var/local", exist_ok=True)
    return subprocess.Popen(pinned(["unshare", "-m", "sh", "-c", script], "servers"), stderr=subprocess.DEVNULL,
                            preexec_fn=die_with_parent)


def wait_answer(port, path, deadline=5.0):
    end = time.monotonic() + deadline
    while time.monotonic() < end:
        try:
            return http_get(port, path)
        except OSError:
            time.sleep(0.0005)
    raise RuntimeError(f"no answer on port {port}")


def wrk_threads(connections):
    """One wrk thread keeps up with neither server on two CPUs (it ran at 94 % of its core, capping nginx at
    55k small answers a second where two threads drew 82k): two where wrk has CPUs of its own."""
    return 2 if CPUS["load"] and len(CPUS["load"].split(",")) >= 2 and connections >= 2 else 1


def wrk(port, row, connections, duration, script, scheme="http"):
    headers = [arg for h in row.headers for arg in ("-H", h)]
    out = subprocess.run(pinned(["wrk", "-t", str(wrk_threads(connections)), "-c", str(connections), "-d", f"{duration}s", *headers,
                                 "-s", script, f"{scheme}://127.0.0.1:{port}{row.path}"], "load"),
                         capture_output=True, text=True, check=True).stdout
    m = re.search(r"RESULT (\d+) (\d+) (\d+) (\d+) (\d+) (\d+)", out)
    requests, duration_us, p50, p99, errors, statuses = map(int, m.groups())
    if port != SERVICE_PORT or row.status == 200:  # the service's 503 verdict is the answer, not a failure
        errors += statuses
    return {"rps": requests / (duration_us / 1e6), "p50": p50 / 1000, "p99": p99 / 1000,
            "requests": requests, "errors": errors}


def measured(port, pids, row, connections, duration, script, scheme="http"):
    """One wrk run of a row with the CPU time the server's processes spent on it, per request."""
    if row.path.startswith("/api/docker/") or row.path == "/metrics":
        http_get(port, row.path, headers=row.request_headers())  # the container cache holds one answer: fill it with this route's
    before = cpu_seconds(pids)
    r = wrk(port, row, connections, duration, script, scheme)
    r["cpu_us"] = (cpu_seconds(pids) - before) / max(r["requests"], 1) * 1e6
    return r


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


def page_minute(pid, url=f"http://127.0.0.1:{SERVICE_PORT}/", seconds=PAGE_MINUTE):
    """The service's CPU time a minute while one page is open in headless Chromium for `seconds`
    (the status page at its default refresh), and the browser's own for that page."""
    node = subprocess.Popen(["node", PAGE_OPEN, url, str(seconds + 4)],
                            stdout=subprocess.PIPE, text=True)
    try:
        if node.stdout.readline().strip() != "open":
            raise RuntimeError("the page did not open")
        time.sleep(2)  # past its first reading
        browser = descendants(node.pid)
        service_before, browser_before = cpu_seconds([pid]), cpu_seconds(browser)
        children_before = child_cpu_seconds(pid)
        time.sleep(seconds)
        per_minute = PAGE_MINUTE / seconds
        return {"service": (cpu_seconds([pid]) - service_before) * per_minute,
                "docker": (child_cpu_seconds(pid) - children_before) * per_minute,
                "browser": (cpu_seconds(browser) - browser_before) * per_minute}
    finally:
        try:
            node.wait(timeout=60)  # it closes the page and the browser itself
        except subprocess.TimeoutExpired:
            node.kill()
            node.wait()


def descendants(pid):
    found = []
    for child in children(pid):
        found += [child] + descendants(child)
    return found


def child_cpu_seconds(pid):
    """User and system time of the process's children it has waited for (the docker runs)."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[13]) + int(fields[14])) / os.sysconf("SC_CLK_TCK")


BENCH_USER, BENCH_PASSWORD = "bench", "bench-password"
AUTH_HEADER = "Authorization: Basic " + __import__("base64").b64encode(
    f"{BENCH_USER}:{BENCH_PASSWORD}".encode()).decode() + "\r\n"


def write_access_files(work):
    """A key and certificate, a bcrypt hash (cost 10, as htpasswd -B makes them) and the two web configuration files."""
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                    "-nodes", "-keyout", f"{work}/server.key", "-out", f"{work}/server.crt", "-days", "2",
                    "-subj", "/CN=127.0.0.1"], check=True, capture_output=True)
    import crypt
    hashed = crypt.crypt(BENCH_PASSWORD, crypt.mksalt(crypt.METHOD_BLOWFISH, rounds=1 << 10))
    with open(f"{work}/tls.yml", "w") as f:
        f.write("tls_server_config:\n  cert_file: server.crt\n  key_file: server.key\n")
    with open(f"{work}/auth.yml", "w") as f:
        f.write(f"basic_auth_users:\n  {BENCH_USER}: '{hashed}'\n")
    with open(f"{work}/auth.lua", "w") as f:
        f.write(f'wrk.headers["Authorization"] = "{AUTH_HEADER.split(": ", 1)[1].strip()}"\n' + WRK_SCRIPT)


def tls_get(port, path):
    import ssl
    context = ssl.create_default_context()
    context.check_hostname = False
    context.verify_mode = ssl.CERT_NONE
    with socket.create_connection(("127.0.0.1", port), timeout=2.0) as raw:
        with context.wrap_socket(raw) as s:
            s.sendall(f"GET {path} HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n".encode())
            data = b""
            while chunk := s.recv(65536):
                data += chunk
    return int(data.split()[1])


def poll_cpu(port, pids, headers, clients, interval, seconds):
    """CPU seconds the service spends while `clients` keep-alive clients ask /api/ram every `interval` s."""
    stop = time.monotonic() + seconds
    request = f"GET /api/ram HTTP/1.1\r\nHost: x\r\n{headers}\r\n".encode()
    statuses = []

    def client():
        with socket.create_connection(("127.0.0.1", port), timeout=5) as s:
            while time.monotonic() < stop:
                s.sendall(request)
                data = b""
                while b"\r\n\r\n" not in data:
                    data += s.recv(65536)
                head, _, body = data.partition(b"\r\n\r\n")
                length = int(re.search(rb"Content-Length: (\d+)", head).group(1))
                while len(body) < length:
                    body += s.recv(65536)
                statuses.append(int(head.split()[1]))
                time.sleep(interval)

    before = cpu_seconds(pids)
    threads = [threading.Thread(target=client) for _ in range(clients)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    return cpu_seconds(pids) - before, len(statuses), sum(1 for s in statuses if s != 200)


def measure_access(args, work, pid, say):
    """/api/ram plain, over TLS and with basic auth, side by side; then ten slow pollers with and without auth."""
    write_access_files(work)
    tls = start_service(args.binary, work, TLS_PORT, f"--web.config.file={work}/tls.yml")
    auth = start_service(args.binary, work, AUTH_PORT, f"--web.config.file={work}/auth.yml")
    try:
        end = time.monotonic() + 10
        while True:
            try:
                if tls_get(TLS_PORT, "/api/ram") == 200 and http_get(AUTH_PORT, "/api/ram", headers=AUTH_HEADER)[0] == 200:
                    break
            except OSError:
                pass
            if time.monotonic() > end:
                raise RuntimeError("the TLS or the basic-auth service does not answer")
            time.sleep(0.05)
        tls_pid, auth_pid = service_pid(tls.pid, args.binary), service_pid(auth.pid, args.binary)
        runs = {"plain HTTP": [], "TLS (keep-alive)": [], "basic auth, remembered (plain HTTP)": []}
        ram = find_row("/api/ram")
        for _ in range(args.repeat):
            runs["plain HTTP"].append(measured(SERVICE_PORT, [pid], ram, 32, args.duration, f"{work}/wrk.lua"))
            runs["TLS (keep-alive)"].append(
                measured(TLS_PORT, [tls_pid], ram, 32, args.duration, f"{work}/wrk.lua", "https"))
            runs["basic auth, remembered (plain HTTP)"].append(
                measured(AUTH_PORT, [auth_pid], ram, 32, args.duration, f"{work}/auth.lua"))
        # One check that is not remembered: a wrong password costs a whole bcrypt.
        wrong = "Authorization: Basic " + __import__("base64").b64encode(f"{BENCH_USER}:wrong".encode()).decode() + "\r\n"
        checks = []
        for _ in range(5):
            t0 = time.monotonic()
            http_get(AUTH_PORT, "/api/ram", headers=wrong)
            checks.append((time.monotonic() - t0) * 1000)
        polls = {"no auth": poll_cpu(SERVICE_PORT, [pid], "", 10, 1.5, args.poll_seconds),
                 "basic auth": poll_cpu(AUTH_PORT, [auth_pid], AUTH_HEADER, 10, 1.5, args.poll_seconds)}
    finally:
        for launcher in (tls, auth):
            launcher.send_signal(signal.SIGTERM)
            launcher.wait()

    med = statistics.median
    say("## Access control: /api/ram, 32 keep-alive connections\n")
    say("The same binary three times, runs interleaved: without a web configuration file, with TLS "
        "(a P-256 certificate; TLS 1.3), and with basic authentication (bcrypt cost 10) over plain HTTP, "
        "the credentials remembered after the first request.\n")
    say("| /api/ram | req/s | ratio to plain | p50 ms | p99 ms | CPU µs/request |")
    say("|---|---|---|---|---|---|")
    plain_rps = med(r["rps"] for r in runs["plain HTTP"])
    for name, rs in runs.items():
        rps = med(r["rps"] for r in rs)
        errors = sum(r["errors"] for r in rs)
        say(f"| {name} | {rps:,.0f} | {rps / plain_rps:.2f} | {med(r['p50'] for r in rs):.3f} | "
            f"{med(r['p99'] for r in rs):.3f} | {med(r['cpu_us'] for r in rs):.1f} |" +
            (f" errors: {errors}" if errors else ""))
    say("")
    say(f"A check that is not remembered (a wrong password: one bcrypt): {med(checks):.1f} ms (median of 5).\n")
    say(f"Ten keep-alive clients polling /api/ram every 1.5 s for {args.poll_seconds} s (a dashboard's rate; "
        f"the pair was verified during the runs above, so every poll is a look-up):\n")
    say("| pollers | requests | CPU ms of the service | CPU ms per minute |")
    say("|---|---|---|---|")
    for name, (cpu, count, failed) in polls.items():
        say(f"| {name} | {count} | {cpu * 1000:.0f} | {cpu * 1000 * 60 / args.poll_seconds:.0f} |" +
            (f" non-200: {failed}" if failed else ""))
    say("")


def engine_summary():
    """The stand-in daemon's containers, counted by state."""
    listing = __import__("json").loads(ENGINE_ANSWERS["/containers/json"])
    states = [c["State"] for c in listing]
    counts = ", ".join(f"{states.count(s)} {s}" for s in ("running", "paused", "exited") if states.count(s))
    return f"{len(states)} containers ({counts})"


def check_nginx(work, rows):
    """nginx sends each row's file as it is, a .gz with Content-Encoding: gzip."""
    for row in rows:
        status, head, body = http_exchange(NGINX_PORT, row.path, headers=row.request_headers())
        with open(f"{work}/html{row.static}", "rb") as f:
            expected = f.read()
        gzipped = row.static.endswith(".gz")
        if status != 200 or body != expected or gzipped != ("content-encoding: gzip" in head):
            sys.exit(f"bench: nginx's answer to {row.label} is not its file {row.static} as it is "
                     f"(status {status}, {len(body)} bytes, head: {head})")


def metrics_answers(servers, plain, gzipped):
    """Each server's answer bytes to the plain and gzip'd /metrics rows, and its series (the lines of the
    plain answer that are not comments); a server that does not answer 200, gzip'd as asked, ends the bench."""
    sizes, series = {}, {}
    for name, port, _ in servers:
        for row in (plain, gzipped):
            status, head, body = http_exchange(port, row.path, headers=row.request_headers())
            if status != 200 or (GZIP in row.headers) != ("content-encoding: gzip" in head):
                sys.exit(f"bench: {name}'s answer to {row.label}: {status}, head {head}")
            sizes[name, row.label] = len(body)
            if row is plain:
                series[name] = sum(1 for line in body.split(b"\n") if line and not line.startswith(b"#"))
    return sizes, series


BEFORE_PORT = 18906


def measure_before(args, work, pid, say):
    """/metrics of earlier revisions beside this one's, plain and gzip'd, at 32 connections and at 1:
    interleaved runs on the same fixtures, the earlier revisions' then this one's."""
    from containers_bench import build_revision
    launchers, servers = [], []
    try:
        for n, rev in enumerate(args.before):
            binary = build_revision(rev)
            launchers.append(start_service(binary, work, BEFORE_PORT + n))
            wait_answer(BEFORE_PORT + n, "/metrics", deadline=10.0)
            servers.append((rev, BEFORE_PORT + n, [service_pid(launchers[-1].pid, binary)]))
        servers.append(("this one", SERVICE_PORT, [pid]))
        plain, gzipped = find_row("/metrics"), find_row("/metrics (gzip)")
        sizes, series = metrics_answers(servers, plain, gzipped)
        runs = {}
        for connections in (32, 1):
            for row in (plain, gzipped):
                for _ in range(args.repeat):
                    for name, port, pids in servers:
                        runs.setdefault((connections, row.label), {}).setdefault(name, []).append(
                            measured(port, pids, row, connections, args.duration, f"{work}/wrk.lua"))
                        settle(pids)
        paced = paced_scrapes(servers, gzipped, args.scrape_interval, args.paced_scrapes)
    finally:
        for launcher in launchers:
            launcher.send_signal(signal.SIGTERM)
            launcher.wait()

    med = statistics.median
    say("## /metrics before and after\n")
    say(f"`bench/run --before {' '.join(args.before)}`: the service built from each revision beside this one, on "
        f"the same fixtures (the 30-disk array, {engine_summary()}, 8 interfaces, 7 sensors), runs interleaved in "
        f"that order. CPU µs/scrape: user and system time of the service during its runs over the scrapes "
        f"answered. Growth: a row's CPU per scrape over the first revision's, less 1 (the goal for the "
        f"interfaces', the disks' activity and the sensors' families, against the revision before them: at most "
        f"{METRICS_GROWTH_BUDGET:.0%}).\n")
    say("| /metrics | connections | series | answer bytes | req/s | p50 ms | p99 ms | CPU µs/scrape | growth |")
    say("|---|---|---|---|---|---|---|---|---|")
    for (connections, label), by_name in runs.items():
        cpu = {name: med(r["cpu_us"] for r in rs) for name, rs in by_name.items()}
        first = cpu[servers[0][0]]
        for name, rs in by_name.items():
            errors = sum(r["errors"] for r in rs)
            growth = "" if name == servers[0][0] else f"{cpu[name] / first - 1:+.0%}"
            say(f"| {name}{' (gzip)' if label != plain.label else ''} | {connections} | {series[name]:,} | "
                f"{sizes[name, label]:,} | {med(r['rps'] for r in rs):,.0f} | {med(r['p50'] for r in rs):.3f} | "
                f"{med(r['p99'] for r in rs):.3f} | {cpu[name]:.1f} | {growth} |" +
                (f" errors: {errors}" if errors else ""))
    say("")
    say(f"At a scraper's pace: one gzip'd scrape of each server every {args.scrape_interval} s, "
        f"{args.paced_scrapes} times, in that order (as Prometheus scrapes, so that nothing a scrape reads is "
        f"still fresh from the one before). CPU µs/scrape: the service's CPU time (every thread) from just "
        f"before the request to {PACED_WINDOW_S * 1000:.0f} ms after its answer, the median and the range of "
        f"the scrapes.\n")
    say("| /metrics (gzip) | interval s | scrapes | CPU µs/scrape | min | max | growth |")
    say("|---|---|---|---|---|---|---|")
    first = med(paced[servers[0][0]])
    for name, us in paced.items():
        growth = "" if name == servers[0][0] else f"{med(us) / first - 1:+.0%}"
        say(f"| {name} | {args.scrape_interval} | {len(us)} | {med(us):.1f} | {min(us):.1f} | {max(us):.1f} | "
            f"{growth} |")
    say("")


# What a paced scrape's CPU is counted over after its answer (the collection's last work).
PACED_WINDOW_S = 0.02


def paced_scrapes(servers, row, interval, count):
    """Each server's CPU µs of a scrape made `interval` seconds after its last one, `count` times."""
    out = {name: [] for name, _, _ in servers}
    for _ in range(count):
        time.sleep(interval)
        for name, port, pids in servers:
            before = sum(run_ns(p) for p in pids)
            status, _, _ = http_exchange(port, row.path, headers=row.request_headers())
            time.sleep(PACED_WINDOW_S)
            if status != 200:
                sys.exit(f"bench: {name}'s paced answer to {row.label}: {status}")
            out[name].append((sum(run_ns(p) for p in pids) - before) / 1e3)
    return out


PEER = "/usr/bin/prometheus-node-exporter"
PEER_PORT = 18905


def die_with_parent():
    """In the child before exec: a SIGTERM when the bench ends, whatever way it ends."""
    import ctypes
    ctypes.CDLL(None, use_errno=True).prctl(1, signal.SIGTERM)  # PR_SET_PDEATHSIG


def run_ns(pid):
    """CPU time of every thread of the process so far, in nanoseconds (the scheduler's own count)."""
    total = 0
    for tid in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{tid}/schedstat") as f:
                total += int(f.read().split()[0])
        except OSError:
            pass
    return total


def sampler_idle(pid, seconds=SAMPLER_IDLE_SECONDS):
    """CPU seconds an hour of the idle service (its sampler's readings every 5 s), with the share of a core."""
    before = run_ns(pid)
    time.sleep(seconds)
    used = (run_ns(pid) - before) / 1e9
    return used * 3600 / seconds, used / seconds * 100


def settle(pids, most=10.0):
    """Waits until these processes use no more CPU (the node exporter ends its scrapes in hand for a
    second or more after wrk has gone), so that the next run has the CPUs to itself."""
    end = time.monotonic() + most
    before = cpu_seconds(pids)
    while time.monotonic() < end:
        time.sleep(0.25)
        now = cpu_seconds(pids)
        if now - before < 0.01:
            return
        before = now


def measure_peer(args, work, pid, say):
    """/metrics of the service beside Debian's node exporter (its default collectors), plain and gzip'd,
    at 32 connections and at 1: interleaved runs, the service's then the node exporter's."""
    version = subprocess.run([PEER, "--version"], capture_output=True, text=True)
    version = re.search(r"version (\S+)", version.stdout + version.stderr)
    log = open(f"{work}/node-exporter.log", "wb")
    peer = subprocess.Popen(pinned([PEER, f"--web.listen-address=127.0.0.1:{PEER_PORT}"], "servers"), stdin=subprocess.DEVNULL,
                            stdout=log, stderr=log, preexec_fn=die_with_parent)
    try:
        wait_answer(PEER_PORT, "/metrics", deadline=10.0)
        plain, gzipped = find_row("/metrics"), find_row("/metrics (gzip)")
        servers = (("service", SERVICE_PORT, [pid]), ("node exporter", PEER_PORT, [peer.pid]))
        sizes, series = metrics_answers(servers, plain, gzipped)
        runs = {}
        for connections in (32, 1):
            for row in (plain, gzipped):
                for _ in range(args.repeat):
                    for name, port, pids in servers:
                        runs.setdefault((name, connections, row.label), []).append(
                            measured(port, pids, row, connections, args.duration, f"{work}/wrk.lua"))
                        settle(pids)
    finally:
        peer.send_signal(signal.SIGTERM)
        try:
            peer.wait(timeout=10)
        except subprocess.TimeoutExpired:
            peer.kill()
            peer.wait()
        log.close()

    med = statistics.median
    say("## Peer: the node exporter\n")
    say(f"Debian's prometheus-node-exporter {version.group(1) if version else ''} with its default collectors "
        f"(this machine's own figures, outside the namespace), on 127.0.0.1:{PEER_PORT}, beside the service's "
        f"/metrics (the 30-disk array and {engine_summary()}): wrk runs interleaved, the service's then the "
        f"node exporter's. The service serves its container figures of the last 5 s; the node exporter reads "
        f"its collectors on every scrape. Series: the lines that are not comments, of the plain answer.\n")
    say("| /metrics | connections | series | answer bytes | req/s | p50 ms | p99 ms | CPU µs/scrape |")
    say("|---|---|---|---|---|---|---|---|")
    for (name, connections, label), rs in runs.items():
        errors = sum(r["errors"] for r in rs)
        say(f"| {name}{' (gzip)' if label != plain.label else ''} | {connections} | {series[name]:,} | "
            f"{sizes[name, label]:,} | {med(r['rps'] for r in rs):,.0f} | {med(r['p50'] for r in rs):.3f} | "
            f"{med(r['p99'] for r in rs):.3f} | {med(r['cpu_us'] for r in rs):.1f} |" +
            (f" errors: {errors}" if errors else ""))
    say("")


OTHER_RUNS_SECTIONS = ("## Containers", "## Password floods")


def machine_load():
    with open("/proc/loadavg") as f:
        return " ".join(f.read().split()[:3])


def run_tables(args, work, pid, nginx):
    """Every table's rows: per route, the service's runs and nginx's."""
    nginx_pids = [nginx.pid] + children(nginx.pid)

    def pairs(row, connections, script):
        """Interleaved runs of the service and nginx on one row."""
        ours, floor = [], []
        for _ in range(args.repeat):
            ours.append(measured(SERVICE_PORT, [pid], row, connections, args.duration, script))
            floor.append(measured(NGINX_PORT, nginx_pids, row, connections, args.duration, script))
        return ours, floor

    tables = {}
    for name, connections, script in (("32", 32, f"{work}/wrk.lua"), ("1", 1, f"{work}/wrk.lua"),
                                      ("paced", 32, f"{work}/paced.lua")):
        if name in args.tables:
            tables[name] = {row: pairs(row, connections, script) for row in args.routes}
    return tables


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--binary", required=True)
    parser.add_argument("--duration", type=int, default=5)
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--results", default=os.path.join(os.path.dirname(__file__), "RESULTS.md"))
    parser.add_argument("--routes", nargs="+", type=find_row, default=ROWS,
                        help="measure only these rows, by label or path (default: every row: " +
                             ", ".join(ROW_LABELS) + ")")
    parser.add_argument("--tables", nargs="+", default=["32", "1", "paced", "page", "access", "peer", "sampler"],
                        choices=["32", "1", "paced", "page", "access", "peer", "sampler"],
                        help="which runs to make (default: all; page: a status page open for a minute; "
                             "access: plain, TLS and basic auth on /api/ram; peer: /metrics beside Debian's "
                             "prometheus-node-exporter; sampler: the idle service's CPU for a minute)")
    parser.add_argument("--before", nargs="+", default=[], help="revisions whose /metrics is measured beside "
                                                                "this one's (each built in build/before-REV)")
    parser.add_argument("--scrape-interval", type=float, default=15,
                        help="with --before, the seconds between the paced scrapes (Prometheus' default: 15)")
    parser.add_argument("--paced-scrapes", type=int, default=8, help="with --before, how many paced scrapes")
    parser.add_argument("--poll-seconds", type=int, default=30, help="how long the ten pollers of the access table run")
    parser.add_argument("--cpus", default="auto",
                        help="the CPUs of the servers, as 0,1 (wrk gets the others); auto: two of them on a "
                             "machine of 4 cores or more; none: all share all")
    args = parser.parse_args()
    if os.geteuid() != 0:
        sys.exit("bench: needs root for the private mount and network namespaces")
    if os.environ.get(BENCH_NETNS) != "1":
        os.environ[BENCH_NETNS] = "1"
        os.execvp("unshare", ["unshare", "-m", "-n", "sh", "-c", NETNS_SETUP + ' && exec "$0" "$@"',
                              sys.executable, *sys.argv])
    choose_cpus(args.cpus)

    import resource
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))

    work = tempfile.mkdtemp(prefix="nimbrel-bench-")
    os.chmod(work, 0o711)  # nginx's workers (nobody) reach html/ through it
    for sub in ("bin", "docker", "html"):
        os.makedirs(f"{work}/{sub}")
    shutil.copy(FAKE_DOCKER, f"{work}/bin/docker")
    with open(f"{work}/docker/stats.out", "w") as f:
        f.write(DOCKER_STATS)
    with open(f"{work}/docker/info.out", "w") as f:
        f.write(DOCKER_INFO)
    with open(f"{work}/wrk.lua", "w") as f:
        f.write(WRK_SCRIPT)
    with open(f"{work}/paced.lua", "w") as f:
        f.write(PACED_SCRIPT)
    with open(f"{work}/nginx.conf", "w") as f:
        f.write(NGINX_CONF.format(dir=work, port=NGINX_PORT))
    start_engine(f"{work}/engine.sock")

    lines = []

    def say(text=""):
        print(text, flush=True)
        lines.append(text)

    load_before = machine_load()
    # Start to first answer, five times: the binary itself, started directly
    # (/api/ram needs no fixtures), without the namespace set-up.
    starts = []
    for _ in range(5):
        t0 = time.monotonic()
        direct = subprocess.Popen(pinned([args.binary, "--port", str(SERVICE_PORT)], "servers"),
                                  stderr=subprocess.DEVNULL)
        wait_answer(SERVICE_PORT, "/api/ram")
        starts.append((time.monotonic() - t0) * 1000)
        direct.send_signal(signal.SIGTERM)
        direct.wait()
    launcher = start_service(args.binary, work)
    try:
        measure(args, work, launcher, starts, say, lines, load_before)
    finally:
        if launcher.poll() is None:
            launcher.send_signal(signal.SIGTERM)
            launcher.wait()


def measure(args, work, launcher, starts, say, lines, load_before):
    wait_answer(SERVICE_PORT, "/api/ram")
    pid = service_pid(launcher.pid, args.binary)
    rss_idle = vmrss_kb(pid)
    sampler = sampler_idle(pid) if "sampler" in args.tables else None

    # nginx serves each row's answer of this moment at the same path (a gzip'd one as its file's .gz).
    for row in args.routes:
        status, head, body = http_exchange(SERVICE_PORT, row.path, headers=row.request_headers())
        if status != row.status:
            sys.exit(f"bench: {row.label} answered {status}: {body[:200]!r}")
        if (GZIP in row.headers) != ("content-encoding: gzip" in head):
            sys.exit(f"bench: the service's answer to {row.label} is {'not ' if GZIP in row.headers else ''}gzip'd")
        os.makedirs(os.path.dirname(f"{work}/html{row.static}"), exist_ok=True)
        with open(f"{work}/html{row.static}", "wb") as f:
            f.write(body)
    nginx = subprocess.Popen(pinned(["nginx", "-c", f"{work}/nginx.conf"], "servers"), stderr=subprocess.DEVNULL,
                             preexec_fn=die_with_parent)
    try:
        wait_answer(NGINX_PORT, args.routes[0].path)
        check_nginx(work, args.routes)
        tables = run_tables(args, work, pid, nginx)
    finally:
        nginx.send_signal(signal.SIGQUIT)
        nginx.wait()
    peer_lines = []
    if args.before:
        measure_before(args, work, pid, peer_lines.append)
    if "peer" in args.tables:
        measure_peer(args, work, pid, peer_lines.append)
    access_lines = []
    if "access" in args.tables:
        measure_access(args, work, pid, access_lines.append)

    page = page_minute(pid, seconds=PAGE_SECONDS) if "page" in args.tables else None
    blank = page_minute(pid, "data:text/html,") if "page" in args.tables else None
    total_requests = sum(r["requests"] for table in tables.values() for ours, _ in table.values() for r in ours)
    cpu_used = sum(r["cpu_us"] * r["requests"] for table in tables.values() for ours, _ in table.values()
                   for r in ours) / 1e6
    rss_after = vmrss_kb(pid)

    conns = open_idle_connections(SERVICE_PORT, 2000)
    time.sleep(0.5)
    rss_idle_conns = vmrss_kb(pid)
    new_client_status, _ = http_get(SERVICE_PORT, "/api/ram")
    for s in conns:
        s.close()
    time.sleep(1.0)
    rss_closed = vmrss_kb(pid)

    launcher.send_signal(signal.SIGTERM)
    exit_status = launcher.wait()
    load_after = machine_load()

    med = statistics.median

    def medians(ours, floor):
        """Per figure, the medians of the service's runs and of nginx's."""
        return {key: (med(r[key] for r in ours), med(r[key] for r in floor)) for key in ("rps", "p50", "p99", "cpu_us")}

    def errors(ours):
        count = sum(r["errors"] for r in ours)
        return f" errors: {count}" if count else ""

    def answer_bytes(row):
        return os.path.getsize(f"{work}/html{row.static}")

    say("# Benchmark results\n")
    placement = (f"the servers (the service, nginx, the node exporter) on CPUs {CPUS['servers']}, wrk on "
                 f"{CPUS['load']}" if CPUS["servers"] else "servers and wrk sharing every core")
    say(f"Machine: {len(os.sched_getaffinity(0))} cores, {placement}; wrk with {wrk_threads(32)} thread(s) (1 at 1 connection), {args.duration} s per run, {args.repeat} interleaved pairs "
        f"per row (medians). State directory: the 30-disk array (`tests/fixtures/arraymgr/array_30_disks/`); "
        f"the interfaces: the kernel's, eight besides lo in the bench's own network namespace; "
        f"the container routes answer from their warm cache (the test's fake docker with its 3 containers behind "
        f"it), /metrics from the container figures of a stand-in for the Docker daemon's API with "
        f"{engine_summary()}, collected once per 5 s; the status page `/` is asked for gzip-compressed, as a "
        f"browser asks, and so is the row /metrics (gzip). nginx serves each row's exact answer as a static file "
        f"at the same path (the compressed bytes with Content-Encoding: gzip: the page's by add_header, those of "
        f"/metrics as metrics.gz by gzip_static; the 503 of /api/health as a 200). Answer bytes: the body as "
        f"sent, compressed for a gzip row. CPU µs/request: user and system time of the server's processes "
        f"during its runs, divided by the requests answered. Load average before: {load_before}; "
        f"after: {load_after}.\n")
    for name, title in (("32", "32 keep-alive connections"), ("1", "1 connection")):
        if name not in tables:
            continue
        say(f"## {title}\n")
        say("| route | answer bytes | service req/s | nginx req/s | ratio | p50 ms (svc / nginx) | "
            "p99 ms (svc / nginx) | CPU µs/request (svc / nginx) |")
        say("|---|---|---|---|---|---|---|---|")
        for row, (ours, floor) in tables[name].items():
            m = medians(ours, floor)
            (rps, frps), (p50, fp50), (p99, fp99), (cpu, fcpu) = m["rps"], m["p50"], m["p99"], m["cpu_us"]
            say(f"| {row.label} | {answer_bytes(row):,} | {rps:,.0f} | {frps:,.0f} | {rps / frps:.2f} | "
                f"{p50:.3f} / {fp50:.3f} | {p99:.3f} / {fp99:.3f} | {cpu:.1f} / {fcpu:.1f} |" + errors(ours))
        say("")
    if "paced" in tables:
        say("## Paced\n")
        say("32 connections, each waiting 1 ms between an answer and its next request, so that both servers "
            "get about the same offered load whatever their top rates (wrk shares the two cores with them).\n")
        say("| route (paced) | service req/s | nginx req/s | p50 ms (svc / nginx) | p99 ms (svc / nginx) | "
            "p99 ratio |")
        say("|---|---|---|---|---|---|")
        for row, (ours, floor) in tables["paced"].items():
            m = medians(ours, floor)
            (rps, frps), (p50, fp50), (p99, fp99) = m["rps"], m["p50"], m["p99"]
            say(f"| {row.label} | {rps:,.0f} | {frps:,.0f} | {p50:.3f} / {fp50:.3f} | {p99:.3f} / {fp99:.3f} | "
                f"{p99 / fp99:.2f} |" + errors(ours))
        say("")
    for line in peer_lines + access_lines:
        say(line)
    say("| measure | value |")
    say("|---|---|")
    say(f"| VmRSS idle | {rss_idle / 1024:.1f} MiB |")
    say(f"| VmRSS after the load | {rss_after / 1024:.1f} MiB |")
    say(f"| VmRSS with 2,000 idle keep-alive connections | {rss_idle_conns / 1024:.1f} MiB (new client answered: {new_client_status}) |")
    say(f"| VmRSS after they closed | {rss_closed / 1024:.1f} MiB |")
    say(f"| start to first answer (median of 5) | {med(starts):.1f} ms (min {min(starts):.1f}) |")
    if total_requests:
        say(f"| CPU time per 1,000 requests, all routes | {cpu_used / total_requests * 1000 * 1000:.1f} ms "
            f"({total_requests:,} requests) |")
    if page:
        total_ms = page['service'] * 1000
        if sampler:
            # What the page costs is what it adds to the idle service (whose sampler runs all the same).
            own_ms = total_ms - sampler[0] / 60 * 1000
            say(f"| CPU time of the service per minute, one status page open (5 s refresh; measured over "
                f"{PAGE_SECONDS} s), less the idle service's (below); goal: at most {PAGE_BUDGET_MS} ms | "
                f"{own_ms:.0f} ms ({'within' if own_ms <= PAGE_BUDGET_MS else 'OVER'} the goal; {total_ms:.0f} ms "
                f"with the idle service's), and {page['docker'] * 1000:.0f} ms of its docker runs (the fake) |")
        else:
            say(f"| CPU time of the service per minute, one status page open (5 s refresh; measured over "
                f"{PAGE_SECONDS} s; the idle service's included) | {total_ms:.0f} ms, and "
                f"{page['docker'] * 1000:.0f} ms of its docker runs (the fake) |")
        say(f"| CPU time of headless Chromium per minute for that page | {page['browser'] * 1000:.0f} ms "
            f"({blank['browser'] * 1000:.0f} ms for an empty page) |")
    if sampler:
        say(f"| CPU time of the idle service per hour (its sampler: 30 disks, 8 interfaces, every 5 s; "
            f"measured over {SAMPLER_IDLE_SECONDS} s; goal: at most {SAMPLER_BUDGET_PERCENT} % of a core, "
            f"{SAMPLER_BUDGET_PERCENT / 100 * 3600:.1f} s an hour) | {sampler[0]:.3f} s, {sampler[1]:.4f} % of a core "
            f"({'within' if sampler[1] <= SAMPLER_BUDGET_PERCENT else 'OVER'} the goal) |")
    say(f"| exit status after SIGTERM | {exit_status} |")
    # The sections of the other runs (bench/run --containers, --login-flood) are left as they are.
    others = ""
    if os.path.exists(args.results):
        old = open(args.results).read()
        for heading in OTHER_RUNS_SECTIONS:
            if (start := old.find(f"\n{heading}\n")) >= 0:
                end = old.find("\n## ", start + 1)
                others += "\n" + old[start + 1:end + 1 if end >= 0 else len(old)]
    with open(args.results, "w") as f:
        f.write("\n".join(lines) + "\n" + others)
    shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
