"""What a process costs the box, read from /proc: its resident memory and the CPU
time of all its threads."""

import os

TICK = os.sysconf("SC_CLK_TCK")


def status_kib(pid, key="VmRSS"):
    """A memory figure of /proc/PID/status (VmRSS, VmHWM, ...) in KiB; 0 when it has none."""
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1])
    return 0


def rss_kib(pid):
    return status_kib(pid, "VmRSS")


def cpu_seconds(pid):
    """User and system CPU time of the whole process, every thread, in seconds (clock ticks apart)."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICK
