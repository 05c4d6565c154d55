#!/usr/bin/env python3
"""Relay benchmark, inside the test namespace: a real nginx as the management server,
the real agent, and a receiver that sends one burst of alarms.

Run through bench/relay, never by hand on the host: the agent sets eth0's address and
restarts the board when provisioning fails, so it only ever runs in the throw-away
namespace that scripts/in-test-namespace makes.
"""

import argparse
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

PORT = 8080
RECEIVER_PORT = 20000
ALARMS = 20_000
IDLE_SECONDS = 10
# The steady-state run: alarms one at a time with the server answering, as on a board.
TRICKLE_ALARMS = 500
TRICKLE_GAP = 0.004
# System calls per alarm are counted by strace over a shorter burst of its own: tracing
# slows the agent down, so the timed runs go untraced.
TRACED_ALARMS = 5_000
CALL_NO = "010-1234-5678"
CLK_TCK = os.sysconf("SC_CLK_TCK")
# Built by bench/relay from bench/sync_count.c, beside the agent.
SYNC_COUNT_LIB = None

# Type 1, 2024-03-15 08:05:09, on, address 0..6, zone "1층" (EUC-KR 31 C3 FE), no device.
FRAME = bytes([64, 1, 24, 3, 15, 8, 5, 9, 1, 0, 1, 2, 3, 4, 5, 6, 0x31, 0xC3, 0xFE] + [0] * 45)
# What the agent posts for FRAME; wrk sends the same body to the same nginx (WRK_SCRIPT).
BODY = ("addr=01-2-345-6&callNo=010-1234-5678&dateTime=2024-03-15+08%3A05%3A09&deviceNm=&"
        "status=%EB%8F%99%EC%9E%91&type=6&zoneNm=1%EC%B8%B5")

# wrk's request: the agent's method, path, form type and body, so wrk measures what
# nginx alone can do for it on one connection.
WRK_SCRIPT = """\
wrk.method = "POST"
wrk.headers["Content-Type"] = "application/x-www-form-urlencoded"
wrk.body = "{body}"
"""

NGINX_CONF = """\
# Root of the user namespace; the worker's initgroups() is refused there, which nginx
# logs once and ignores.
user root root;
worker_processes 1;
pid {dir}/nginx.pid;
error_log {dir}/error.log warn;
events {{ worker_connections 64; }}
http {{
  client_body_temp_path {dir}/tmp/body;
  proxy_temp_path {dir}/tmp/proxy;
  fastcgi_temp_path {dir}/tmp/fastcgi;
  uwsgi_temp_path {dir}/tmp/uwsgi;
  scgi_temp_path {dir}/tmp/scgi;
  # One line per request; $connection tells the TCP connections apart.
  log_format bench '$connection $request_method $uri $status $content_length';
  access_log {dir}/access.log bench;
  keepalive_requests 1000000;
  keepalive_timeout 600s;
  server {{
    listen 127.0.0.1:{port};
    location = /device {{
      default_type application/json;
      return 200 '{{"dlc_ip":"10.99.0.2","rec_ip":"127.0.0.1"}}';
    }}
    # "return" reads and discards the request body and keeps the connection open.
    location = /alarm {{
      default_type text/plain;
      return 200 "ok";
    }}
  }}
}}
"""


class Broken(Exception):
    """Something that makes the figures meaningless: no figures, exit status 1."""


def proc_times(pid):
    """User and system CPU time of the whole process, in clock ticks."""
    stat = Path(f"/proc/{pid}/stat").read_text()
    fields = stat[stat.rindex(")") + 2:].split()
    return int(fields[11]), int(fields[12])  # utime, stime (fields 14, 15)


def proc_ticks(pid):
    return sum(proc_times(pid))


def proc_status(pid, key):
    for line in Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith(key + ":"):
            return int(line.split()[1])
    raise Broken(f"no {key} in /proc/{pid}/status")


def context_switches(pid):
    """Voluntary and involuntary switches of all the agent's threads: one per wake-up."""
    total = 0
    for task in Path(f"/proc/{pid}/task").iterdir():
        try:
            for line in (task / "status").read_text().splitlines():
                if line.startswith(("voluntary_ctxt_switches", "nonvoluntary_ctxt_switches")):
                    total += int(line.split()[1])
        except FileNotFoundError:
            pass
    return total


def private_kib(pid):
    """Private_Dirty and Anonymous of the whole process (smaps_rollup), KiB."""
    fields = {}
    for line in Path(f"/proc/{pid}/smaps_rollup").read_text().splitlines():
        parts = line.split()
        if len(parts) >= 2 and parts[0] in ("Private_Dirty:", "Anonymous:"):
            fields[parts[0][:-1]] = int(parts[1])
    return fields.get("Private_Dirty", 0), fields.get("Anonymous", 0)


def write_bytes(pid):
    """Bytes the process has caused to be written to storage (/proc/<pid>/io)."""
    for line in Path(f"/proc/{pid}/io").read_text().splitlines():
        if line.startswith("write_bytes:"):
            return int(line.split()[1])
    raise Broken(f"no write_bytes in /proc/{pid}/io")


def fs_type(path):
    return subprocess.run(["stat", "-f", "-c", "%T", str(path)], capture_output=True, text=True).stdout.strip()


class Agent:
    """The agent with bench/sync_count.c preloaded, which counts its fdatasync and
    fsync calls in a small shared file."""

    def __init__(self, agent_bin, home, console_path):
        self.count_file = home.parent / f"{home.name}-syncs"
        env = dict(os.environ, LD_PRELOAD=str(SYNC_COUNT_LIB), KELVARA_BENCH_SYNC_COUNT=str(self.count_file))
        with open(console_path, "wb") as console:
            self.proc = subprocess.Popen([str(agent_bin)], cwd=home, stdin=subprocess.DEVNULL, stdout=console,
                                         stderr=subprocess.STDOUT, env=env)
        self.pid = self.proc.pid

    def running(self):
        return self.proc.poll() is None

    def syncs(self):
        data = self.count_file.read_bytes() if self.count_file.exists() else b""
        return int.from_bytes(data[:8], sys.byteorder) if len(data) >= 8 else 0

    def stop(self):
        """Ends the agent and returns the number of syncs it made."""
        stop(self.proc)
        return self.syncs()


def wait_for(condition, timeout, what, step=0.01):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        if condition():
            return
        time.sleep(step)
    raise Broken(f"timed out after {timeout:g} s waiting for {what}")


class AccessLog:
    """Follows nginx's access log from a given offset on."""

    def __init__(self, path):
        self.path = path
        self.offset = path.stat().st_size if path.exists() else 0
        self.pending = b""
        self.lines = []
        self.posts = 0

    def poll(self):
        with self.path.open("rb") as f:
            f.seek(self.offset)
            data = f.read()
        self.offset += len(data)
        data = self.pending + data
        *complete, self.pending = data.split(b"\n")
        for line in complete:
            fields = line.decode().split()
            self.lines.append(fields)
            if fields[1:3] == ["POST", "/alarm"]:
                self.posts += 1
        return self.posts


def start_nginx(work):
    (work / "tmp").mkdir()
    conf = work / "nginx.conf"
    conf.write_text(NGINX_CONF.format(dir=work, port=PORT))
    proc = subprocess.Popen(["nginx", "-p", str(work), "-e", str(work / "error.log"), "-c", str(conf),
                             "-g", "daemon off;"], stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)

    def listening():
        if proc.poll() is not None:
            raise Broken("nginx exited: " + proc.stderr.read().decode(errors="replace"))
        try:
            socket.create_connection(("127.0.0.1", PORT), timeout=1).close()
            return True
        except OSError:
            return False

    wait_for(listening, 10, "nginx to listen", step=0.05)
    return proc


def run_wrk(work, name):
    script = work / "post.lua"
    script.write_text(WRK_SCRIPT.format(body=BODY.replace("\\", "\\\\").replace('"', '\\"')))
    out = subprocess.run(["wrk", "-t1", "-c1", "-d5s", "-s", str(script), f"http://127.0.0.1:{PORT}/alarm"],
                         capture_output=True, text=True, timeout=60)
    (work / f"wrk-{name}.txt").write_text(out.stdout + out.stderr)
    # nginx logs a request after answering it, so wrk's last line can come after wrk
    # has ended: let the log settle before a burst starts counting.
    sizes = [-1]

    def settled():
        sizes.append((work / "access.log").stat().st_size)
        return sizes[-1] == sizes[-2]

    wait_for(settled, 10, "nginx's access log to settle", step=0.3)
    for line in out.stdout.splitlines():
        if line.startswith("Requests/sec:"):
            return float(line.split()[1])
    raise Broken("wrk printed no rate:\n" + out.stdout + out.stderr)


def create_gpio_files():
    for line in (269, 270):
        d = Path(f"/sys/class/gpio/gpio{line}")
        d.mkdir(parents=True, exist_ok=True)
        (d / "value").write_text("")


def write_agent_config(home):
    home.mkdir()
    (home / "config.yaml").write_text(
        f'call_no: "{CALL_NO}"\n'
        'server_address: "127.0.0.1:20000"\n'
        "max_retries: 3\n"
        "reconnect_interval: 1\n"
        "read_timeout: 3600\n"
        f'rest_api_endpoint: "http://127.0.0.1:{PORT}/alarm"\n'
        f'rest_api_get_device: "http://127.0.0.1:{PORT}/device"\n')


def stop(proc):
    if proc.poll() is None:
        proc.terminate()
        try:
            proc.wait(10)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()


def queue_bytes(home):
    total = 0
    for p in home.glob("kelvara.queue*"):
        try:
            total += p.stat().st_size
        except FileNotFoundError:
            pass  # removed by the agent since the listing: delivered
    return total


def run_burst(agent_bin, work, listener, name, home, console_path):
    """One agent from start to stop in the working directory `home`; returns the
    figures of its burst."""
    write_agent_config(home)
    log = AccessLog(work / "access.log")
    burst = FRAME * ALARMS
    agent = Agent(agent_bin, home, console_path)
    peak = {"private_dirty": 0, "anonymous": 0, "sum": 0, "queue": 0}

    def sample():
        dirty, anon = private_kib(agent.pid)
        peak["private_dirty"] = max(peak["private_dirty"], dirty)
        peak["anonymous"] = max(peak["anonymous"], anon)
        peak["sum"] = max(peak["sum"], dirty + anon)
        peak["queue"] = max(peak["queue"], queue_bytes(home))

    try:
        listener.settimeout(30)
        try:
            conn, _ = listener.accept()
        except socket.timeout:
            raise Broken(f"the agent did not dial the receiver within 30 s (console in {console_path})")
        with conn:
            if not agent.running():
                raise Broken("the agent exited")
            rss_before_kib = proc_status(agent.pid, "VmRSS")
            private_before = private_kib(agent.pid)
            # Kept for --keep: which mappings hold the private pages before the burst.
            (work / f"{name}-smaps-before.txt").write_text(Path(f"/proc/{agent.pid}/smaps").read_text())
            user0, system0 = proc_times(agent.pid)
            ticks0 = user0 + system0
            written0 = write_bytes(agent.pid)
            t0 = time.monotonic()
            sender = threading.Thread(target=conn.sendall, args=(burst,), daemon=True)
            sender.start()

            def all_posted():
                if not agent.running():
                    raise Broken(f"the agent exited (console in {console_path})")
                sample()
                return log.poll() >= ALARMS

            wait_for(all_posted, 600, f"{ALARMS} alarm posts")
            elapsed = time.monotonic() - t0
            # The agent still prints the last reply: let its CPU figure settle.
            settled = [proc_ticks(agent.pid)]

            def steady():
                settled.append(proc_ticks(agent.pid))
                return settled[-1] == settled[-2]

            wait_for(steady, 10, "the agent to go idle", step=0.2)
            user1, system1 = proc_times(agent.pid)
            ticks1 = user1 + system1
            written1 = write_bytes(agent.pid)
            sender.join(5)

            switches0 = context_switches(agent.pid)
            time.sleep(IDLE_SECONDS)
            idle_ticks = proc_ticks(agent.pid) - ticks1
            idle_switches = context_switches(agent.pid) - switches0
            hwm_kib = proc_status(agent.pid, "VmHWM")
            rss_kib = proc_status(agent.pid, "VmRSS")
            anon_kib = proc_status(agent.pid, "RssAnon")
            file_kib = proc_status(agent.pid, "RssFile")
            sample()
            queue_at_rest = queue_bytes(home)
            log.poll()
    finally:
        syncs = agent.stop()

    posts = [f for f in log.lines if f[1:3] == ["POST", "/alarm"]]
    bad = [f for f in posts if f[3] != "200" or f[4] != str(len(BODY))]
    if len(posts) != ALARMS or bad:
        raise Broken(f"{name}: {len(posts)} posts, {len(bad)} not 200 with a {len(BODY)}-byte body")
    return {
        "fs": fs_type(home),
        "rate": ALARMS / elapsed,
        "seconds": elapsed,
        "cpu_ms_per_1000": (ticks1 - ticks0) * 1000 / CLK_TCK / (ALARMS / 1000),
        "user_ms_per_1000": (user1 - user0) * 1000 / CLK_TCK / (ALARMS / 1000),
        "system_ms_per_1000": (system1 - system0) * 1000 / CLK_TCK / (ALARMS / 1000),
        "cpu_busy": (ticks1 - ticks0) / CLK_TCK / elapsed,
        "hwm_kib": hwm_kib,
        "rss_before_kib": rss_before_kib,
        "rss_kib": rss_kib,
        "anon_kib": anon_kib,
        "file_kib": file_kib,
        "private": peak,
        "private_before": private_before,
        "syncs_per_1000": syncs / (ALARMS / 1000),
        "written_per_alarm": (written1 - written0) / ALARMS,
        "queue_at_rest": queue_at_rest,
        "alarm_connections": len({f[0] for f in posts}),
        "all_connections": len({f[0] for f in log.lines}),
        "idle_ticks": idle_ticks,
        "idle_switches": idle_switches,
        "console_bytes": console_path.stat().st_size if console_path.is_file() else None,
        "log_bytes": sum(p.stat().st_size for p in home.glob("kelvara*.log")),
    }


def run_trickle(agent_bin, work, listener, home):
    """Steady state: alarms one at a time, each answered before the next comes.
    Returns syncs and bytes written to storage per alarm."""
    write_agent_config(home)
    log = AccessLog(work / "access.log")
    agent = Agent(agent_bin, home, home / "console.txt")
    try:
        listener.settimeout(30)
        conn, _ = listener.accept()
        with conn:
            written0 = write_bytes(agent.pid)
            for i in range(TRICKLE_ALARMS):
                conn.sendall(FRAME)
                wait_for(lambda: log.poll() >= i + 1, 30, f"alarm {i + 1} of the steady run", step=TRICKLE_GAP)
            time.sleep(0.2)
            written1 = write_bytes(agent.pid)
    finally:
        syncs = agent.stop()
    return {"fs": fs_type(home), "syncs_per_alarm": syncs / TRICKLE_ALARMS,
            "written_per_alarm": (written1 - written0) / TRICKLE_ALARMS, "queue_at_rest": queue_bytes(home)}


def tracer_attached(pid):
    """Whether every thread of the process has a tracer."""
    for task in Path(f"/proc/{pid}/task").iterdir():
        for line in (task / "status").read_text().splitlines():
            if line.startswith("TracerPid:") and line.split()[1] == "0":
                return False
    return True


def run_traced(agent_bin, work, listener, home):
    """A burst of TRACED_ALARMS with strace counting every thread's system calls from
    just before the burst until the agent is idle again. Returns calls per alarm and
    the commonest calls."""
    write_agent_config(home)
    log = AccessLog(work / "access.log")
    agent = Agent(agent_bin, home, home.parent / f"{home.name}-console.txt")
    summary = home.parent / f"{home.name}-strace.txt"
    tracer = None
    try:
        listener.settimeout(30)
        conn, _ = listener.accept()
        with conn:
            tracer = subprocess.Popen(["strace", "-f", "-c", "-q", "-o", str(summary), "-p", str(agent.pid)],
                                      stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            wait_for(lambda: tracer_attached(agent.pid), 10, "strace to attach")
            conn.sendall(FRAME * TRACED_ALARMS)
            wait_for(lambda: log.poll() >= TRACED_ALARMS, 600, f"{TRACED_ALARMS} traced alarm posts")
            settled = [proc_ticks(agent.pid)]

            def steady():
                settled.append(proc_ticks(agent.pid))
                return settled[-1] == settled[-2]

            wait_for(steady, 10, "the traced agent to go idle", step=0.3)
            tracer.send_signal(signal.SIGINT)
            tracer.wait(30)
    finally:
        if tracer and tracer.poll() is None:
            tracer.kill()
            tracer.wait()
        agent.stop()
    calls = {}
    total = None
    for line in summary.read_text().splitlines():
        parts = line.split()
        if len(parts) >= 5 and parts[-1] == "total":
            total = int(parts[3])
        elif len(parts) >= 5 and parts[0][0].isdigit():
            calls[parts[-1]] = int(parts[3])
    if total is None:
        raise Broken(f"strace wrote no summary ({summary})")
    common = sorted(calls.items(), key=lambda kv: -kv[1])[:8]
    return {"fs": fs_type(home), "per_alarm": total / TRACED_ALARMS,
            "common": ", ".join(f"{name} {n / TRACED_ALARMS:.2f}" for name, n in common)}


def report(wrk_rates, runs, steady, traced, load_before):
    # The higher of the two wrk runs: the benchmark's target must not get easier
    # because nginx was measured at a busy moment.
    wrk_rate = max(wrk_rates)
    names = list(runs)
    width = 22

    def row(label, cells):
        print(f"  {label:<54}" + "".join(f"{c:>{width}}" for c in cells))

    print()
    print(f"Relay benchmark: {ALARMS} alarms of 64 bytes in one burst, nginx {nginx_version()}, "
          f"CLK_TCK {CLK_TCK}")
    print(f"{os.cpu_count()} CPUs; load average {load_before} before the run, "
          f"{Path('/proc/loadavg').read_text().split()[0]} after it")
    if float(load_before) > (os.cpu_count() or 1):
        print("note: the machine was busy before the run: rates and CPU times are noisy; "
              "run again on a quiet machine for figures to quote")
    print()
    row("working directory", [n.split(",")[0] for n in names])
    row("  its file system", [runs[n]["fs"] for n in names])
    row("console", [n.split(", ")[1] for n in names])
    row("alarms per second", [f"{runs[n]['rate']:.0f}" for n in names])
    row("  burst time, s", [f"{runs[n]['seconds']:.2f}" for n in names])
    row("  share of wrk -t1 -c1 rate", [f"{runs[n]['rate'] / wrk_rate:.0%}" for n in names])
    row("agent CPU ms per 1000 alarms", [f"{runs[n]['cpu_ms_per_1000']:.0f}" for n in names])
    row("  of it user / system",
        [f"{runs[n]['user_ms_per_1000']:.0f} / {runs[n]['system_ms_per_1000']:.0f}" for n in names])
    row("  agent CPU busy during the burst", [f"{runs[n]['cpu_busy']:.0%}" for n in names])
    row("syncs per 1000 alarms", [f"{runs[n]['syncs_per_1000']:.1f}" for n in names])
    row("bytes written to storage per alarm", [f"{runs[n]['written_per_alarm']:.0f}" for n in names])
    row("queue files: peak / after the burst, KiB",
        [f"{runs[n]['private']['queue'] / 1024:.0f} / {runs[n]['queue_at_rest'] / 1024:.0f}" for n in names])
    row("peak private memory (Private_Dirty + Anonymous), KiB", [f"{runs[n]['private']['sum']}" for n in names])
    row("  peak Private_Dirty / peak Anonymous, KiB",
        [f"{runs[n]['private']['private_dirty']} / {runs[n]['private']['anonymous']}" for n in names])
    row("  Private_Dirty / Anonymous before the burst, KiB",
        [f"{runs[n]['private_before'][0]} / {runs[n]['private_before'][1]}" for n in names])
    row("peak RSS (VmHWM), KiB", [f"{runs[n]['hwm_kib']}" for n in names])
    row("  RSS before the burst (VmRSS), KiB", [f"{runs[n]['rss_before_kib']}" for n in names])
    row("  RSS after the burst (VmRSS), KiB", [f"{runs[n]['rss_kib']}" for n in names])
    row("    of it anonymous / file-backed, KiB", [f"{runs[n]['anon_kib']} / {runs[n]['file_kib']}" for n in names])
    row("TCP connections for the alarms", [f"{runs[n]['alarm_connections']}" for n in names])
    row("  incl. the registration lookup", [f"{runs[n]['all_connections']}" for n in names])
    row(f"CPU ticks over {IDLE_SECONDS} idle s", [f"{runs[n]['idle_ticks']}" for n in names])
    row(f"  thread wake-ups over {IDLE_SECONDS} idle s", [f"{runs[n]['idle_switches']}" for n in names])
    row("console bytes per alarm",
        [f"{runs[n]['console_bytes'] / ALARMS:.0f}" if runs[n]["console_bytes"] is not None else "-" for n in names])
    row("log file bytes per alarm", [f"{runs[n]['log_bytes'] / ALARMS:.0f}" for n in names])
    print()
    print(f"  nginx alone, wrk -t1 -c1 -d5s, same POST: {wrk_rate:.0f} requests per second "
          f"(runs before and after the agent: {wrk_rates[0]:.0f}, {wrk_rates[1]:.0f}; the higher counts)")
    print()
    print(f"Steady state, {TRICKLE_ALARMS} alarms one at a time (server answering each before the next):")
    for n, r in steady.items():
        print(f"  {n} ({r['fs']}): {r['syncs_per_alarm']:.2f} syncs and {r['written_per_alarm']:.0f} bytes "
              f"written to storage per alarm; queue files afterwards {r['queue_at_rest']} bytes")
    print()
    print(f"System calls per alarm, all threads, strace -f -c over a burst of {TRACED_ALARMS} "
          "(console to a file):")
    for n, r in traced.items():
        print(f"  {n} ({r['fs']}): {r['per_alarm']:.2f} per alarm; {r['common']}")
    print()
    print("Targets:")
    checks = [
        ("throughput >= 50% of the wrk single-connection rate", lambda r: r["rate"] >= 0.5 * wrk_rate),
        ("every alarm over 1 TCP connection", lambda r: r["alarm_connections"] == 1),
        ("peak RSS <= 8 MiB", lambda r: r["hwm_kib"] <= 8 * 1024),
        ("peak private memory <= 2 MiB", lambda r: r["private"]["sum"] <= 2 * 1024),
        ("queue files <= 64 KiB once all is delivered", lambda r: r["queue_at_rest"] <= 64 * 1024),
        (f"no CPU over {IDLE_SECONDS} idle seconds", lambda r: r["idle_ticks"] == 0),
    ]
    for label, ok in checks:
        row(label, ["PASS" if ok(runs[n]) else "MISS" for n in names])
    print("  " + "; ".join(f"system calls per alarm <= 8 on {n}: {'PASS' if r['per_alarm'] <= 8 else 'MISS'}"
                           for n, r in traced.items()))
    print()


def nginx_version():
    out = subprocess.run(["nginx", "-v"], capture_output=True, text=True)
    return out.stderr.strip().split("/")[-1]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("agent", type=lambda p: Path(p).resolve(), help="the kelvara binary")
    parser.add_argument("--keep", action="store_true", help="keep the work directory (consoles, smaps before each burst)")
    parser.add_argument("--disk-dir", help="a disk-backed directory for the queue runs (default: beside the agent)")
    parser.add_argument("--only-traced", action="store_true", help="only the system call count (a quick look)")
    args = parser.parse_args()
    if os.environ.get("KELVARA_TEST_NAMESPACE") != "1":
        sys.exit("relay_bench.py runs only inside scripts/in-test-namespace (use bench/relay)")

    global SYNC_COUNT_LIB
    SYNC_COUNT_LIB = args.agent.parent / "bench-sync-count.so"
    if not SYNC_COUNT_LIB.exists():
        sys.exit(f"{SYNC_COUNT_LIB} is missing (bench/relay builds it)")
    # A freshly linked binary's pages stay dirty in the page cache until written back, and
    # smaps counts them as the agent's own Private_Dirty (about 0.5 MiB of it).
    with open(args.agent, "rb") as binary:
        os.fsync(binary.fileno())
    work = Path(tempfile.mkdtemp(prefix="kelvara-bench-"))
    nginx = None
    try:
        create_gpio_files()
        nginx = start_nginx(work)
        load_before = Path("/proc/loadavg").read_text().split()[0]
        wrk_rates = [run_wrk(work, "before")]
        listener = socket.create_server(("127.0.0.1", RECEIVER_PORT))
        # The queue lives in the working directory: once on a tmpfs, once on a disk.
        tmpfs = work / "tmpfs"
        tmpfs.mkdir()
        subprocess.run(["mount", "-t", "tmpfs", "-o", "size=256m", "tmpfs", str(tmpfs)], check=True)
        disk = Path(tempfile.mkdtemp(prefix="kelvara-bench-queue-", dir=args.disk_dir or args.agent.parent))
        try:
            with listener:
                if args.only_traced:
                    for n, d in (("tmpfs", tmpfs), ("disk", disk)):
                        r = run_traced(args.agent, work, listener, d / "traced")
                        print(f"system calls per alarm, {n} ({r['fs']}): {r['per_alarm']:.2f}; {r['common']}")
                    return 0
                runs = {
                    "tmpfs, file": run_burst(args.agent, work, listener, "tmpfs-file", tmpfs / "file",
                                             work / "tmpfs-file-console.txt"),
                    "tmpfs, /dev/null": run_burst(args.agent, work, listener, "tmpfs-null", tmpfs / "null",
                                                  Path("/dev/null")),
                    "disk, file": run_burst(args.agent, work, listener, "disk-file", disk / "file",
                                            work / "disk-file-console.txt"),
                    "disk, /dev/null": run_burst(args.agent, work, listener, "disk-null", disk / "null",
                                                 Path("/dev/null")),
                }
                steady = {
                    "tmpfs": run_trickle(args.agent, work, listener, tmpfs / "steady"),
                    "disk": run_trickle(args.agent, work, listener, disk / "steady"),
                }
                traced = {
                    "tmpfs": run_traced(args.agent, work, listener, tmpfs / "traced"),
                    "disk": run_traced(args.agent, work, listener, disk / "traced"),
                }
        finally:
            if not args.keep:
                shutil.rmtree(disk, ignore_errors=True)
            subprocess.run(["umount", str(tmpfs)])
        wrk_rates.append(run_wrk(work, "after"))
        report(wrk_rates, runs, steady, traced, load_before)
    except Broken as e:
        print(f"relay benchmark broke: {e}", file=sys.stderr)
        args.keep = True
        return 1
    finally:
        if nginx:
            stop(nginx)
        if args.keep:
            print(f"work directory kept: {work}", file=sys.stderr)
        else:
            shutil.rmtree(work, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
