"""A flood of wrong passwords from one address, and what everyone else meets meanwhile.

The service runs with basic authentication (one user, bcrypt cost 10) and a fake `docker` whose
stats run takes 0.2 s. From 127.0.0.2, 500 keep-alive connections send wrong passwords, each
request its own, for 15 s. From 127.0.0.3, a right login the service has not seen yet (a new
connection), the same pair again (remembered), and a cold /api/docker/containers, each timed. Beside
it: the service's RSS growth and its log lines over the flood. With --before REV, the service built
from that revision is measured in the same run. Writes the "Password floods" section of
bench/RESULTS.md.
"""
import argparse
import asyncio
import base64
import crypt
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time

from process_figures import rss_kib

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
FAKE_DOCKER = os.path.join(ROOT, "tests/fixtures/bin/docker")
STATS_WEB = os.path.join(ROOT, "tests/fixtures/docker/stats_web.out")
PORT = 18931
FLOOD_FROM, OTHERS_FROM = "127.0.0.2", "127.0.0.3"
DOCKER_SECONDS = 0.2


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


def request(target, user_password, close=False):
    auth = base64.b64encode(user_password.encode()).decode()
    return (f"GET {target} HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Basic {auth}\r\n"
            + ("Connection: close\r\n" if close else "") + "\r\n").encode()


def read_answer_blocking(sock):
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = sock.recv(65536)
        if not chunk:
            return 0
        data += chunk
    head, body = data.split(b"\r\n\r\n", 1)
    length = 0
    for line in head.split(b"\r\n")[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            length = int(value)
    while len(body) < length:
        chunk = sock.recv(65536)
        if not chunk:
            break
        body += chunk
    return int(head.split(b" ", 2)[1])


def timed(target, user_password, sock=None):
    """Status and seconds of one request from OTHERS_FROM; a new connection unless `sock` is given."""
    start = time.perf_counter()
    own = sock is None
    if own:
        sock = socket.create_connection(("127.0.0.1", PORT), timeout=30, source_address=(OTHERS_FROM, 0))
    sock.sendall(request(target, user_password, close=own))
    status = read_answer_blocking(sock)
    seconds = time.perf_counter() - start
    if own:
        sock.close()
    return status, seconds


async def flood_connection(index, deadline, counts):
    n = 0
    while time.monotonic() < deadline:
        try:
            reader, writer = await asyncio.open_connection("127.0.0.1", PORT, local_addr=(FLOOD_FROM, 0))
        except OSError:
            counts["failed"] += 1
            await asyncio.sleep(0.05)
            continue
        try:
            while time.monotonic() < deadline:
                n += 1
                writer.write(request("/api/ram", f"alice:wrong-{index}-{n}"))
                head = await reader.readuntil(b"\r\n\r\n")
                status = int(head.split(b" ", 2)[1])
                length = 0
                for line in head.split(b"\r\n")[1:]:
                    name, _, value = line.partition(b":")
                    if name.strip().lower() == b"content-length":
                        length = int(value)
                await reader.readexactly(length)
                counts[status] = counts.get(status, 0) + 1
                if b"connection: close" in head.lower():
                    break
        except (OSError, asyncio.IncompleteReadError, asyncio.LimitOverrunError):
            counts["failed"] += 1
        finally:
            writer.close()


def flood(connections, seconds):
    """Runs in a process of its own: prints the answers' counts at the end."""
    counts = {"failed": 0}

    async def main():
        deadline = time.monotonic() + seconds
        await asyncio.gather(*(flood_connection(i, deadline, counts) for i in range(connections)))

    asyncio.run(main())
    print(" ".join(f"{k}={v}" for k, v in sorted(counts.items(), key=str)))


def measure(binary, connections, seconds, work):
    docker_dir = os.path.join(work, "docker")
    shutil.rmtree(docker_dir, ignore_errors=True)
    os.makedirs(docker_dir)
    os.symlink(FAKE_DOCKER, os.path.join(docker_dir, "docker"))
    shutil.copy(STATS_WEB, os.path.join(docker_dir, "stats.out"))
    with open(os.path.join(docker_dir, "stats.sleep"), "w") as f:
        f.write(f"{DOCKER_SECONDS}\n")
    config = os.path.join(work, "web.yml")
    with open(config, "w") as f:
        f.write("basic_auth_users:\n  alice: " + crypt.crypt("secret", crypt.mksalt(crypt.METHOD_BLOWFISH, rounds=1 << 10))
                + "\n  bob: " + crypt.crypt("letmein", crypt.mksalt(crypt.METHOD_BLOWFISH, rounds=1 << 10)) + "\n")
    log_path = os.path.join(work, "service.log")
    env = dict(os.environ, PATH=docker_dir + ":" + os.environ["PATH"])
    with open(log_path, "w") as log:
        service = subprocess.Popen([binary, "--port", str(PORT), "--web.config.file", config], stderr=log, env=env)
    try:
        for _ in range(100):
            try:
                socket.create_connection(("127.0.0.1", PORT), timeout=1).close()
                break
            except OSError:
                time.sleep(0.05)
        # Settles the first connections' memory before the baseline.
        timed("/api/ram", "bob:letmein")
        timed("/api/ram", "bob:letmein")
        rss_before = rss_kib(service.pid)
        log_before = sum(1 for _ in open(log_path))
        flooder = subprocess.Popen([sys.executable, __file__, "--flood", str(connections), str(seconds)],
                                   stdout=subprocess.PIPE, text=True)
        time.sleep(min(5, seconds / 3))  # the flood in full
        login = timed("/api/ram", "alice:secret")
        sock = socket.create_connection(("127.0.0.1", PORT), timeout=30, source_address=(OTHERS_FROM, 0))
        timed("/api/ram", "alice:secret", sock)  # remembered now; the connection is open
        remembered = [timed("/api/ram", "alice:secret", sock)[1] for _ in range(20)]
        sock.close()
        cold = timed("/api/docker/containers", "alice:secret")
        # The docker run's own time under the same flood, for the cold answer to stand beside.
        start = time.perf_counter()
        subprocess.run([os.path.join(docker_dir, "docker"), "stats"], env=dict(env, FAKE_DOCKER_DIR=docker_dir),
                       stdout=subprocess.DEVNULL, check=True)
        docker_alone = time.perf_counter() - start
        rss_peak = rss_kib(service.pid)
        flood_counts = flooder.communicate(timeout=seconds + 120)[0].strip()
        rss_after = rss_kib(service.pid)
        flood_log = [line.rstrip("\n") for line in open(log_path)][log_before:]
    finally:
        service.terminate()
        service.wait(timeout=30)
    remembered.sort()
    return {
        "login": login, "remembered": remembered[len(remembered) // 2], "cold": cold, "docker": docker_alone,
        "rss": max(rss_peak, rss_after) - rss_before, "counts": flood_counts, "log": flood_log,
    }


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
    if len(sys.argv) == 4 and sys.argv[1] == "--flood":
        return flood(int(sys.argv[2]), float(sys.argv[3]))
    parser = argparse.ArgumentParser()
    parser.add_argument("--binary", required=True)
    parser.add_argument("--before", help="a revision to measure beside the binary")
    parser.add_argument("--connections", type=int, default=500)
    parser.add_argument("--seconds", type=float, default=15)
    parser.add_argument("--results", default=os.path.join(os.path.dirname(__file__), "RESULTS.md"))
    args = parser.parse_args()
    binaries = [("after", args.binary)]
    if args.before:
        binaries.insert(0, (f"before ({args.before})", build_revision(args.before)))
    # The docker run's own time, to set the cold answer beside.
    docker_dir = tempfile.mkdtemp()
    with open(os.path.join(docker_dir, "stats.sleep"), "w") as f:
        f.write(f"{DOCKER_SECONDS}\n")
    start = time.perf_counter()
    subprocess.run([FAKE_DOCKER, "stats"], env=dict(os.environ, FAKE_DOCKER_DIR=docker_dir), check=True)
    docker_run = time.perf_counter() - start
    shutil.rmtree(docker_dir)
    rows, logs = [], []
    with tempfile.TemporaryDirectory() as work:
        for name, binary in binaries:
            r = measure(binary, args.connections, args.seconds, work)
            per_minute = len(r["log"]) * 60 / args.seconds
            rows.append(f"| {name} | {r['login'][1] * 1000:.0f} ms ({r['login'][0]}) | {r['remembered'] * 1000:.2f} ms "
                        f"| {r['cold'][1] * 1000:.0f} ms ({r['cold'][0]}) | {r['docker'] * 1000:.0f} ms "
                        f"| +{r['rss'] / 1024:.1f} MiB "
                        f"| {len(r['log'])} ({per_minute:.0f}/min) | {r['counts']} |")
            logs.append((name, r["log"]))
            print(rows[-1], flush=True)
    lines = [
        "## Password floods",
        "",
        f"{args.connections} keep-alive connections from {FLOOD_FROM} send wrong passwords (each request its own) "
        f"for {args.seconds:g} s against basic authentication (bcrypt cost 10); from {OTHERS_FROM}, after "
        f"{min(5, args.seconds / 3):g} s: a right login the service has not seen (new connection), the same pair "
        "remembered (median of 20 on an open connection), and a cold `/api/docker/containers` (its `docker` run "
        f"takes {docker_run * 1000:.0f} ms without the flood; \"its docker run alone\" is the same run timed during the "
        "flood, beside the service). RSS: growth over the flood. Log: the service's lines during the "
        "flood. Measured side by side in one run on a shared, loaded machine (figures are noisy): "
        f"`python3 bench/login_flood_bench.py --binary build/release/nimbrel-stats-api"
        f"{' --before ' + args.before if args.before else ''}`.",
        "",
        "| service | new right login | remembered | cold containers | its docker run alone | RSS | log lines "
        "| flood's answers |",
        "|---|---|---|---|---|---|---|---|",
        *rows,
        "",
    ]
    for name, log in logs:
        lines += [f"The log during the flood, {name} (first 5 of {len(log)} lines):", "", "```"]
        lines += [line for line in log[:5]] + ["```", ""]
    with open(args.results + ".new", "w") as f:
        f.write(replace_section(args.results, "## Password floods", lines[:-1]))
    os.replace(args.results + ".new", args.results)


if __name__ == "__main__":
    main()
