"""Side-by-side load benchmark of the service and nginx (the HTTP floor of this machine).

Every JSON route, /metrics and the status page (gzip'd) are measured against nginx
serving that route's exact answer as a static file at the same path, with the realistic
30-disk array as the state directory, the test's fake docker behind the container routes
(their cache warm) and a stand-in for the Docker daemon's API behind /metrics (its
figures serve 5 s). Then the status page is left open for a minute in headless Chromium,
and the CPU time it costs the service is measured.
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
FAKE_DOCKER = os.path.join(ROOT, "tests/fixtures/bin/docker")

# Every JSON route, a path parameter filled in with a name the fixtures have.
ROUTES = ["/api/cpu", "/api/disks", "/api/disk/disk7", "/api/shares", "/api/share/media",
          "/api/ram", "/api/loadavg", "/api/uptime",
          "/api/docker/containers", "/api/docker/container/web", "/api/docker/info", "/metrics",
          "/api/health", "/"]
# The fixture array is not healthy (two disks and a share over 90 %): its verdict is a 503.
EXPECTED_STATUS = {"/api/health": 503}
# Asked as a browser asks for it: the page is kept compressed, and sent so.
REQUEST_HEADERS = {"/": "Accept-Encoding: gzip"}
PAGE_OPEN = os.path.join(ROOT, "bench/page_open.js")
PAGE_MINUTE = 60

# What the fake docker prints (read from FAKE_DOCKER_DIR).
DOCKER_STATS = ('"0123456789ab,web,0.15%,45.2MiB / 15.5GiB,1.2kB / 0B,0B / 0B,12"\n'
                '"123456789abc,db,1.02%,310.5MiB / 15.5GiB,15.3MB / 9.8MB,120MB / 4.1GB,35"\n'
                '"23456789abcd,cache,0.00%,8.1MiB / 15.5GiB,648B / 0B,0B / 0B,4"\n')
DOCKER_INFO = ('{"Containers":3,"ContainersRunning":3,"ContainersPaused":0,"ContainersStopped":0,'
               '"Images":7,"Driver":"overlay2"}\n')

# What the stand-in for the Docker daemon's API answers: the same three containers.
ENGINE_CONTAINERS = [("0123456789ab" + "0" * 52, "web"), ("123456789abc" + "0" * 52, "db"),
                     ("23456789abcd" + "0" * 52, "cache")]
ENGINE_STATS = ('{"pids_stats":{"current":12},"networks":{"eth0":{"rx_bytes":1200,"tx_bytes":0}},'
                '"blkio_stats":{"io_service_bytes_recursive":[{"op":"Read","value":4096}]},'
                '"cpu_stats":{"cpu_usage":{"total_usage":2500000000}},'
                '"memory_stats":{"usage":47395635,"limit":16642998272,"stats":{"total_inactive_file":0}}}')
ENGINE_INSPECT = ('{"RestartCount":0,"State":{"Status":"running","OOMKilled":false,"ExitCode":0,'
                  '"StartedAt":"2026-12-16T09:00:00.123456789Z","Health":{"Status":"healthy"}}}')
ENGINE_INFO = ('{"Containers":3,"ContainersRunning":3,"ContainersPaused":0,"ContainersStopped":0,"Images":7,'
               '"Driver":"overlay2","ServerVersion":"24.0.7"}')


class EngineHandler(socketserver.StreamRequestHandler):
    def handle(self):
        path = self.rfile.readline().split()[1].decode()
        while self.rfile.readline() not in (b"\r\n", b""):
            pass
        if path.startswith("/containers/json"):
            body = "[" + ",".join(f'{{"Id":"{i}","Names":["/{n}"],"Image":"{n}:1","State":"running"}}'
                                  for i, n in ENGINE_CONTAINERS) + "]"
        elif path == "/info":
            body = ENGINE_INFO
        elif path.endswith("/json"):
            body = ENGINE_INSPECT
        else:
            body = ENGINE_STATS
        self.wfile.write(f"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: {len(body)}\r\n"
                         f"Connection: close\r\n\r\n{body}".encode())


def start_engine(socket_path):
    server = socketserver.ThreadingUnixStreamServer(socket_path, EngineHandler)
    server.daemon_threads = True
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
    listen 127.0.0.1:{port};
    root {dir}/html;
    location / {{ default_type application/json; }}
    location = / {{
      default_type "text/html; charset=utf-8";
      add_header Content-Encoding gzip;
      add_header Vary Accept-Encoding;
      try_files /index.html.gz =404;
    }}
  }}
}}
"""


def http_get(port, path, timeout=2.0, headers=""):
    header = f"{REQUEST_HEADERS[path]}\r\n" if path in REQUEST_HEADERS else ""
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
        s.sendall(f"GET {path} HTTP/1.1\r\nHost: x\r\n{header}{headers}Connection: close\r\n\r\n".encode())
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


def start_service(binary, work, port=SERVICE_PORT, extra=""):
    # Private mount namespace: the 30-disk array at /var/local/arraymgr, the fake docker first on PATH.
    script = (f"mount --make-rprivate / && mount -t tmpfs bench /var/local && mkdir /var/local/arraymgr && "
              f"mount --bind {STATE_DIR} /var/local/arraymgr && "
              f"FAKE_DOCKER_DIR={work}/docker PATH={work}/bin:$PATH DOCKER_HOST=unix://{work}/engine.sock "
              f"exec {os.path.abspath(binary)} "
              f"--port {port} {extra}")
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


def static_file(route):
    """Where nginx keeps the copy of a route's answer."""
    return "/index.html.gz" if route == "/" else route


def route_label(route):
    if route == "/":
        return "/ (gzip)"
    return f"{route} ({EXPECTED_STATUS[route]})" if route in EXPECTED_STATUS else route


def wrk(port, path, connections, duration, script, scheme="http"):
    header = ["-H", REQUEST_HEADERS[path]] if path in REQUEST_HEADERS else []
    out = subprocess.run(["wrk", "-t", "1", "-c", str(connections), "-d", f"{duration}s", *header,
                          "-s", script, f"{scheme}://127.0.0.1:{port}{path}"],
                         capture_output=True, text=True, check=True).stdout
    m = re.search(r"RESULT (\d+) (\d+) (\d+) (\d+) (\d+) (\d+)", out)
    requests, duration_us, p50, p99, errors, statuses = map(int, m.groups())
    if port != SERVICE_PORT or path not in EXPECTED_STATUS:  # a 503 verdict is the answer, not a failure
        errors += statuses
    return {"rps": requests / (duration_us / 1e6), "p50": p50 / 1000, "p99": p99 / 1000,
            "requests": requests, "errors": errors}


def measured(port, pids, path, connections, duration, script, scheme="http"):
    """One wrk run with the CPU time the server's processes spent on it, per request."""
    if path.startswith("/api/docker/") or path == "/metrics":
        http_get(port, path)  # the container cache holds one answer: fill it with this route's
    before = cpu_seconds(pids)
    r = wrk(port, path, connections, duration, script, scheme)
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


def page_minute(pid, url=f"http://127.0.0.1:{SERVICE_PORT}/"):
    """The service's CPU time while one page is open in headless Chromium for a minute
    (the status page at its default refresh), and the browser's own for that page."""
    node = subprocess.Popen(["node", PAGE_OPEN, url, str(PAGE_MINUTE + 4)],
                            stdout=subprocess.PIPE, text=True)
    try:
        if node.stdout.readline().strip() != "open":
            raise RuntimeError("the page did not open")
        time.sleep(2)  # past its first reading
        browser = descendants(node.pid)
        service_before, browser_before = cpu_seconds([pid]), cpu_seconds(browser)
        children_before = child_cpu_seconds(pid)
        time.sleep(PAGE_MINUTE)
        return {"service": cpu_seconds([pid]) - service_before,
                "docker": child_cpu_seconds(pid) - children_before,
                "browser": cpu_seconds(browser) - browser_before}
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
        tls_pid, auth_pid = service_pid(tls.pid), service_pid(auth.pid)
        runs = {"plain HTTP": [], "TLS (keep-alive)": [], "basic auth, remembered (plain HTTP)": []}
        for _ in range(args.repeat):
            runs["plain HTTP"].append(measured(SERVICE_PORT, [pid], "/api/ram", 32, args.duration, f"{work}/wrk.lua"))
            runs["TLS (keep-alive)"].append(
                measured(TLS_PORT, [tls_pid], "/api/ram", 32, args.duration, f"{work}/wrk.lua", "https"))
            runs["basic auth, remembered (plain HTTP)"].append(
                measured(AUTH_PORT, [auth_pid], "/api/ram", 32, args.duration, f"{work}/auth.lua"))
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


def machine_load():
    with open("/proc/loadavg") as f:
        return " ".join(f.read().split()[:3])


def run_tables(args, work, pid, nginx):
    """Every table's rows: per route, the service's runs and nginx's."""
    nginx_pids = [nginx.pid] + children(nginx.pid)

    def pairs(route, connections, script):
        """Interleaved runs of the service and nginx on one route."""
        ours, floor = [], []
        for _ in range(args.repeat):
            ours.append(measured(SERVICE_PORT, [pid], route, connections, args.duration, script))
            floor.append(measured(NGINX_PORT, nginx_pids, route, connections, args.duration, script))
        return ours, floor

    tables = {}
    for name, connections, script in (("32", 32, f"{work}/wrk.lua"), ("1", 1, f"{work}/wrk.lua"),
                                      ("paced", 32, f"{work}/paced.lua")):
        if name in args.tables:
            tables[name] = {route: pairs(route, connections, script) for route in args.routes}
    return tables


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--binary", required=True)
    parser.add_argument("--duration", type=int, default=5)
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--results", default=os.path.join(os.path.dirname(__file__), "RESULTS.md"))
    parser.add_argument("--routes", nargs="+", default=ROUTES, help="measure only these (default: every route)")
    parser.add_argument("--tables", nargs="+", default=["32", "1", "paced", "page", "access"],
                        choices=["32", "1", "paced", "page", "access"],
                        help="which runs to make (default: all; page: a status page open for a minute; "
                             "access: plain, TLS and basic auth on /api/ram)")
    parser.add_argument("--poll-seconds", type=int, default=30, help="how long the ten pollers of the access table run")
    args = parser.parse_args()
    if os.geteuid() != 0:
        sys.exit("bench: needs root for the private mount namespace")

    import resource
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))

    work = tempfile.mkdtemp(prefix="nimbrel-bench-")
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
        direct = subprocess.Popen([args.binary, "--port", str(SERVICE_PORT)], stderr=subprocess.DEVNULL)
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
    pid = service_pid(launcher.pid)
    rss_idle = vmrss_kb(pid)

    # nginx serves each route's answer of this moment at the same path.
    for route in args.routes:
        status, body = http_get(SERVICE_PORT, route)
        if status != EXPECTED_STATUS.get(route, 200):
            sys.exit(f"bench: {route} answered {status}: {body[:200]!r}")
        os.makedirs(os.path.dirname(f"{work}/html{static_file(route)}"), exist_ok=True)
        with open(f"{work}/html{static_file(route)}", "wb") as f:
            f.write(body)
    nginx = subprocess.Popen(["nginx", "-c", f"{work}/nginx.conf"], stderr=subprocess.DEVNULL)
    try:
        wait_answer(NGINX_PORT, args.routes[0])
        tables = run_tables(args, work, pid, nginx)
    finally:
        nginx.send_signal(signal.SIGQUIT)
        nginx.wait()
    access_lines = []
    if "access" in args.tables:
        measure_access(args, work, pid, access_lines.append)

    page = page_minute(pid) if "page" in args.tables else None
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

    def answer_bytes(route):
        return os.path.getsize(f"{work}/html{static_file(route)}")

    say("# Benchmark results\n")
    say(f"Machine: {os.cpu_count()} cores; wrk -t1, {args.duration} s per run, {args.repeat} interleaved pairs "
        f"per row (medians). State directory: the 30-disk array (`tests/fixtures/arraymgr/array_30_disks/`); "
        f"the container routes answer from their warm cache (the test's fake docker behind it), /metrics from "
        f"the container figures of a stand-in for the Docker daemon's API, collected once per 5 s; the status "
        f"page `/` is asked for gzip-compressed, as a browser asks. nginx serves "
        f"each route's exact answer as a static file at the same path (the page's compressed bytes with "
        f"Content-Encoding: gzip; the 503 of /api/health as a 200). CPU µs/request: user and system time "
        f"of the server's processes during its runs, divided by the requests answered. Load average "
        f"before: {load_before}; after: {load_after}.\n")
    for name, title in (("32", "32 keep-alive connections"), ("1", "1 connection")):
        if name not in tables:
            continue
        say(f"## {title}\n")
        say("| route | answer bytes | service req/s | nginx req/s | ratio | p50 ms (svc / nginx) | "
            "p99 ms (svc / nginx) | CPU µs/request (svc / nginx) |")
        say("|---|---|---|---|---|---|---|---|")
        for route, (ours, floor) in tables[name].items():
            m = medians(ours, floor)
            (rps, frps), (p50, fp50), (p99, fp99), (cpu, fcpu) = m["rps"], m["p50"], m["p99"], m["cpu_us"]
            say(f"| {route_label(route)} | {answer_bytes(route):,} | {rps:,.0f} | {frps:,.0f} | {rps / frps:.2f} | "
                f"{p50:.3f} / {fp50:.3f} | {p99:.3f} / {fp99:.3f} | {cpu:.1f} / {fcpu:.1f} |" + errors(ours))
        say("")
    if "paced" in tables:
        say("## Paced\n")
        say("32 connections, each waiting 1 ms between an answer and its next request, so that both servers "
            "get about the same offered load whatever their top rates (wrk shares the two cores with them).\n")
        say("| route (paced) | service req/s | nginx req/s | p50 ms (svc / nginx) | p99 ms (svc / nginx) | "
            "p99 ratio |")
        say("|---|---|---|---|---|---|")
        for route, (ours, floor) in tables["paced"].items():
            m = medians(ours, floor)
            (rps, frps), (p50, fp50), (p99, fp99) = m["rps"], m["p50"], m["p99"]
            say(f"| {route_label(route)} | {rps:,.0f} | {frps:,.0f} | {p50:.3f} / {fp50:.3f} | {p99:.3f} / {fp99:.3f} | "
                f"{p99 / fp99:.2f} |" + errors(ours))
        say("")
    for line in access_lines:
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
        say(f"| CPU time of the service per minute, one status page open (5 s refresh) | "
            f"{page['service'] * 1000:.0f} ms, and {page['docker'] * 1000:.0f} ms of its docker runs (the fake) |")
        say(f"| CPU time of headless Chromium per minute for that page | {page['browser'] * 1000:.0f} ms "
            f"({blank['browser'] * 1000:.0f} ms for an empty page) |")
    say(f"| exit status after SIGTERM | {exit_status} |")
    # The containers' section comes from its own run (bench/run --containers): kept as it is.
    kept = ""
    if os.path.exists(args.results):
        old = open(args.results).read()
        if (start := old.find("\n## Containers\n")) >= 0:
            end = old.find("\n## ", start + 1)
            kept = "\n" + old[start + 1:end + 1 if end >= 0 else len(old)]
    with open(args.results, "w") as f:
        f.write("\n".join(lines) + "\n" + kept)
    shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
