#!/usr/bin/env python3
"""Boots the test board (Debian 12 with the agent's package) under QEMU and drives it from
outside as the receiver, the management server, the phone app and the power switch would.

Run through scripts/board-test, which builds the image and starts this program inside a
network namespace of its own (user + network + mount): QEMU's user-mode network is
restricted to the forwards set up here, so the guest reaches nothing but the simulators on
this namespace's loopback, and the host reaches only the guest's port 5119.

  board_test.py --arch amd64 --images DIR --work DIR [--cuts N] SCENARIO...

Prints one line per scenario with its figures, then a summary line; exits 1 when a
scenario failed and 2 when the board could not be had at all (no QEMU, no image, no boot)."""

import argparse
import base64
import json
import os
import random
import shutil
import signal
import socket
import subprocess
import sys
import time
import urllib.error
import urllib.request

sys.dont_write_bytecode = True
ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
TOOLS = os.path.join(ROOT, "tools")

GUEST_IP = "10.0.2.15"      # the registered address the agent gives eth0
SERVICE_IP = "10.0.2.100"   # where the guest finds the management server and the receiver
SERVER_PORT = 8080
RECEIVER_PORT = 20000
ENDPOINT_PORT = 5119
BOOT_TIMEOUT = 600


class Unavailable(Exception):
    """The board cannot be had (QEMU missing, no boot): not a verdict on the agent."""


class Failed(Exception):
    """A check on the board failed."""


def log(msg):
    sys.stdout.write(f"{time.strftime('%H:%M:%S')} {msg}\n")
    sys.stdout.flush()


# ---------------------------------------------------------------- simulators

class Simulators:
    """server-sim and receiver-sim on this namespace's loopback, each with its record file."""

    def __init__(self, work):
        self.work = work
        self.server = None
        self.receiver = None
        self.server_record = os.path.join(work, "server.jsonl")
        self.receiver_record = os.path.join(work, "receiver.jsonl")

    def start_server(self, *extra):
        self.stop_server()
        out = open(os.path.join(self.work, "server-sim.log"), "a")
        pos = out.tell()
        self.server = subprocess.Popen(
            [os.path.join(TOOLS, "server-sim"), "--host", "127.0.0.1", "--port", str(SERVER_PORT),
             "--dlc-ip", GUEST_IP, "--rec-ip", SERVICE_IP, "--record", self.server_record, *extra],
            stdout=out, stderr=subprocess.STDOUT)
        wait_listening(self.server, out.name, pos)

    def stop_server(self):
        stop(self.server)
        self.server = None

    def start_receiver(self, scenario, *extra):
        self.stop_receiver()
        out = open(os.path.join(self.work, "receiver-sim.log"), "a")
        pos = out.tell()
        self.receiver = subprocess.Popen(
            [os.path.join(TOOLS, "receiver-sim"), "--host", "127.0.0.1", "--port", str(RECEIVER_PORT),
             "--once", "--heartbeat", "5", "--record", self.receiver_record, *extra, scenario],
            stdout=out, stderr=subprocess.STDOUT)
        wait_listening(self.receiver, out.name, pos)

    def stop_receiver(self):
        stop(self.receiver)
        self.receiver = None

    def outage(self, seconds):
        req = urllib.request.Request(f"http://127.0.0.1:{SERVER_PORT}/_control/outage?seconds={seconds}",
                                     method="POST", data=b"")
        try:
            urllib.request.urlopen(req, timeout=5).read()
        except (urllib.error.URLError, OSError):
            pass  # already down

    def delay(self, seconds):
        """Every alarm post from now on answered after `seconds` (the one in flight keeps its own)."""
        req = urllib.request.Request(f"http://127.0.0.1:{SERVER_PORT}/_control/delay?seconds={seconds}",
                                     method="POST", data=b"")
        urllib.request.urlopen(req, timeout=5).read()

    def posted(self):
        return read_jsonl(self.server_record)

    def sent(self):
        return read_jsonl(self.receiver_record)

    def stop_all(self):
        self.stop_receiver()
        self.stop_server()


def stop(proc):
    if proc and proc.poll() is None:
        proc.terminate()
        try:
            proc.wait(5)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()


def wait_listening(proc, log_path, start, timeout=10):
    """Waits for a simulator's "listening" line (a trial connection would count as the
    receiver's first one and use up a --once scenario)."""
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        with open(log_path, "rb") as f:
            f.seek(start)
            if b" listening on " in f.read():
                return
        if proc.poll() is not None:
            break
        time.sleep(0.1)
    raise Unavailable(f"simulator did not start: {tail(log_path)}")


def read_jsonl(path):
    if not os.path.exists(path):
        return []
    with open(path, encoding="utf-8") as f:
        return [json.loads(line) for line in f if line.strip()]


# ---------------------------------------------------------------- numbered alarms

# Alarm n carries its number in its date and time: n seconds after this moment. The frame's
# bytes on the console ("Received data: [type year month day hour minute second ...]") and
# the posted dateTime field both give it back.
EPOCH = time.mktime((2026, 1, 1, 0, 0, 0, 0, 0, -1))


def alarm_time(n):
    return time.strftime("%Y-%m-%d %H:%M:%S", time.localtime(EPOCH + n))


def number_of_datetime(text):
    """The alarm's number, or None for a date and time that no alarm of the test carries."""
    try:
        return int(round(time.mktime(time.strptime(text or "", "%Y-%m-%d %H:%M:%S")) - EPOCH))
    except ValueError:
        return None


def number_of_frame(values):
    year, month, day, hour, minute, second = values[1:7]
    return int(round(time.mktime((2000 + year, month, day, hour, minute, second, 0, 0, -1)) - EPOCH))


ZONES = ["1층 복도", "2층 사무실", "지하 1층 주차장", "옥상 기계실"]
DEVICES = ["감지기", "열감지기", "발신기", "연기감지기"]


def write_scenario(path, first, count, gap):
    with open(path, "w", encoding="utf-8") as f:
        for n in range(first, first + count):
            addr = " ".join(str(v) for v in (0, 1, n % 10, 3, 4, 5, 6))
            f.write(f"{1 + n % 4} | {'on' if n % 2 else 'off'} | {addr} | {alarm_time(n)} | "
                    f"{ZONES[n % 4]} | {DEVICES[n % 4]}\n")
            if gap:
                f.write(f"wait {gap}\n")
    return path


def console_received(path, start=0):
    """Numbers of the alarms whose "Received data" line is in a console file (from byte
    `start` on)."""
    numbers = []
    if not os.path.exists(path):
        return numbers
    with open(path, "rb") as f:
        f.seek(start)
        for raw in f.read().decode("utf-8", "replace").splitlines():
            if raw.startswith("Received data: [") and raw.endswith("]"):
                values = [int(v) for v in raw[len("Received data: ["):-1].split()]
                if len(values) >= 7:
                    numbers.append(number_of_frame(values))
    return numbers


# ---------------------------------------------------------------- the board

class Board:
    """One QEMU machine booted from a copy-on-write layer over the image."""

    def __init__(self, args, accel, name):
        self.args = args
        self.accel = accel
        self.dir = os.path.join(args.work, f"board-{name}")
        shutil.rmtree(self.dir, ignore_errors=True)
        os.makedirs(self.dir)
        self.disk = os.path.join(self.dir, "disk.qcow2")
        subprocess.run(["qemu-img", "create", "-q", "-f", "qcow2", "-F", "raw", "-b",
                        os.path.realpath(os.path.join(args.images, "disk.img")), self.disk], check=True)
        self.proc = None
        self.ctl = None
        self.ctl_buf = b""
        self.boots = 0
        self.next_id = 1
        self.console = None
        self.reused = False

    def start(self):
        """Boots the board unless it came running from an earlier scenario; a figure."""
        return "reused" if self.reused else f"{self.boot():.0f}s"

    # -- power

    def power_on(self):
        self.boots += 1
        n = self.boots
        self.console = os.path.join(self.dir, f"console.{n}.log")
        ctl_sock = os.path.join(self.dir, "ctl.sock")
        if os.path.exists(ctl_sock):
            os.unlink(ctl_sock)
        arch = self.args.arch
        if arch == "amd64":
            cmd = ["qemu-system-x86_64", "-machine", "q35"]
            tty = "ttyS0"
        else:
            cmd = ["qemu-system-aarch64", "-machine", "virt", "-cpu", "cortex-a57"]
            tty = "ttyAMA0"
        if self.accel == "kvm":
            cmd += ["-accel", "kvm", "-cpu", "host"] if arch == "amd64" else ["-accel", "kvm"]
        else:
            cmd += ["-accel", "tcg"]
        fwd = lambda port: f"guestfwd=tcp:{SERVICE_IP}:{port}-cmd:socat -lf /dev/null STDIO TCP:127.0.0.1:{port}"  # noqa: E731
        cmd += [
            "-m", "512", "-smp", "1", "-nodefaults", "-display", "none", "-monitor", "none",
            "-kernel", os.path.join(self.args.images, "vmlinuz"),
            "-initrd", os.path.join(self.args.images, "initrd.img"),
            # no_timer_check: under emulation on a loaded host the kernel may find the
            # timer too slow and stop at boot ("IO-APIC + timer doesn't work").
            "-append", f"root=/dev/vda rw console={tty} net.ifnames=0 loglevel=4 no_timer_check",
            "-serial", f"file:{os.path.join(self.dir, f'serial.{n}.log')}",
            # Flushes reach the host's disk (O_DIRECT, flushes honoured): what the guest
            # synced survives the cut, what it only cached does not.
            "-drive", f"file={self.disk},if=none,id=disk,format=qcow2,cache=none,aio=threads",
            "-device", "virtio-blk-pci,drive=disk",
            "-netdev", ",".join(["user,id=net,restrict=on", fwd(SERVER_PORT), fwd(RECEIVER_PORT),
                                 f"hostfwd=tcp:127.0.0.1:{ENDPOINT_PORT}-{GUEST_IP}:{ENDPOINT_PORT}"]),
            "-device", "virtio-net-pci,netdev=net",
            "-device", "virtio-serial-pci",
            "-chardev", f"file,id=console,path={self.console}",
            "-device", "virtserialport,chardev=console,name=org.kelvara.console",
            "-chardev", f"socket,id=ctl,path={ctl_sock},server=on,wait=off",
            "-device", "virtserialport,chardev=ctl,name=org.kelvara.ctl",
        ]
        qemu_log = open(os.path.join(self.dir, f"qemu.{n}.log"), "w")
        try:
            self.proc = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=qemu_log, stderr=subprocess.STDOUT)
        except FileNotFoundError as e:
            raise Unavailable(f"cannot start QEMU: {e}")
        end = time.monotonic() + 10
        while not os.path.exists(ctl_sock):
            if self.proc.poll() is not None or time.monotonic() > end:
                raise Unavailable(f"QEMU did not start: {tail(qemu_log.name)}")
            time.sleep(0.05)
        self.ctl = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.ctl.connect(ctl_sock)
        self.ctl_buf = b""

    def wait_ready(self, timeout=BOOT_TIMEOUT):
        """Waits until the guest's control channel answers; returns the seconds it took."""
        start = time.monotonic()
        while time.monotonic() - start < timeout:
            if self.proc.poll() is not None:
                raise Unavailable(f"QEMU ended while booting: {tail(os.path.join(self.dir, f'serial.{self.boots}.log'))}")
            try:
                self.run("true", timeout=5)
                return time.monotonic() - start
            except TimeoutError:
                continue
        raise Unavailable(f"the board did not come up in {timeout} s "
                          f"(serial: {tail(os.path.join(self.dir, f'serial.{self.boots}.log'))})")

    def boot(self):
        self.power_on()
        return self.wait_ready()

    def cut(self):
        """Pulls the plug: QEMU dies at once, the guest's memory with it."""
        if self.proc and self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        if self.ctl:
            self.ctl.close()
            self.ctl = None

    # -- commands in the guest

    def run(self, command, timeout=60, check=False):
        ident = str(self.next_id)
        self.next_id += 1
        self.ctl.sendall(f"{ident} {base64.b64encode(command.encode()).decode()}\n".encode())
        end = time.monotonic() + timeout
        while True:
            while b"\n" in self.ctl_buf:
                line, self.ctl_buf = self.ctl_buf.split(b"\n", 1)
                parts = line.decode(errors="replace").split(" ")
                if len(parts) == 3 and parts[0] == ident:
                    status, out = int(parts[1]), base64.b64decode(parts[2]).decode(errors="replace")
                    if check and status != 0:
                        raise Failed(f"in the guest, `{command}` ended with {status}: {out.strip()}")
                    return status, out
            left = end - time.monotonic()
            if left <= 0:
                raise TimeoutError(command)
            self.ctl.settimeout(left)
            try:
                data = self.ctl.recv(65536)
            except socket.timeout:
                raise TimeoutError(command)
            if not data:
                raise TimeoutError(command)
            self.ctl_buf += data

    def out(self, command, timeout=60):
        return self.run(command, timeout, check=True)[1].strip()

    def console_text(self, boot=None):
        path = os.path.join(self.dir, f"console.{boot or self.boots}.log")
        with open(path, "rb") as f:
            return f.read().decode("utf-8", "replace")

    def wait_console(self, text, timeout):
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            if text in self.console_text():
                return
            if self.proc.poll() is not None:
                break
            time.sleep(0.5)
        raise Failed(f"the agent's console did not show {text!r} within {timeout} s")

    def close(self):
        self.cut()


def tail(path, lines=5):
    try:
        with open(path, "rb") as f:
            return " | ".join(f.read().decode(errors="replace").strip().splitlines()[-lines:])
    except OSError:
        return "(no output)"


def wait_for(what, predicate, timeout, interval=0.5):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        value = predicate()
        if value:
            return value
        time.sleep(interval)
    raise Failed(f"{what} not within {timeout} s")


# ---------------------------------------------------------------- scenarios

def check_provisioned(board, figures):
    """eth0 has the registered address and both indicator lines read 1."""
    wait_for("the receiver link indicator", lambda: board.out("cat /sys/class/gpio/gpio270/value") == "1", 120)
    addrs = board.out("ip -4 -o addr show dev eth0")
    if f"{GUEST_IP}/24" not in addrs:
        raise Failed(f"eth0 lacks {GUEST_IP}/24: {addrs}")
    lines = board.out("cat /sys/class/gpio/gpio269/value /sys/class/gpio/gpio270/value").split()
    if lines != ["1", "1"]:
        raise Failed(f"GPIO 269 and 270 read {lines}, not 1 and 1")
    figures["eth0"] = f"{GUEST_IP}/24"
    figures["gpio269/270"] = "1/1"


def scenario_install_and_relay(ctx):
    sims, figures = ctx.sims, {}
    sims.start_server()
    count = 12
    sims.start_receiver(write_scenario(os.path.join(ctx.args.work, "s1.txt"), 1, count, 0.3))
    board = ctx.board("s1")
    figures["boot"] = f"{board.boot():.0f}s"
    start = time.monotonic()
    status = board.out("dpkg-query -W -f='${Status} ${Version}' kelvara")
    if not status.startswith("install ok installed"):
        raise Failed(f"package state: {status}")
    figures["package"] = status.split()[-1]
    wait_for("the service", lambda: board.run("systemctl is-active kelvara")[1].strip() == "active", 120)
    enabled = board.out("systemctl is-enabled kelvara")
    if enabled != "enabled":
        raise Failed(f"kelvara.service is {enabled}")
    check_provisioned(board, figures)
    wait_for(f"{count} alarms at the server", lambda: len(sims.posted()) >= count, 180)
    time.sleep(2)  # anything more would be a duplicate
    figures["relayed"] = f"{len(sims.posted())}/{count}"
    figures["relay"] = f"{time.monotonic() - start:.0f}s"
    report = subprocess.run([os.path.join(TOOLS, "alarm-report"), "--sent", sims.receiver_record,
                             "--received", sims.server_record], capture_output=True, text=True)
    if report.returncode != 0:
        raise Failed("alarm-report: " + " ; ".join(l for l in report.stdout.splitlines() if "alarm" in l)[:800])
    errors = board.out("journalctl -b -p err --no-pager -q -o cat")
    figures["journal errors"] = len(errors.splitlines()) if errors else 0
    if errors:
        raise Failed(f"errors in the journal: {errors[:600]}")
    restarts = board.out("systemctl show -P NRestarts kelvara")
    figures["restarts"] = restarts
    ctx.keep(board)
    return figures


def scenario_reboot(ctx):
    sims, figures = ctx.sims, {}
    # The registration is not there for the first five lookups: the agent restarts the board.
    sims.start_server("--lookup-fail-count", "5")
    count = 5
    board = ctx.board("s2")
    figures["boot"] = f"{board.boot():.0f}s"
    first_boot = board.out("cat /proc/sys/kernel/random/boot_id")
    start = time.monotonic()
    board.wait_console("Rebooting system...", 420)
    figures["to reboot"] = f"{time.monotonic() - start:.0f}s"

    def new_boot():
        try:
            return board.out("cat /proc/sys/kernel/random/boot_id", timeout=5) != first_boot
        except TimeoutError:
            return False
    wait_for("the board back after its restart", new_boot, BOOT_TIMEOUT, interval=2)
    figures["back after"] = f"{time.monotonic() - start:.0f}s"
    with open(os.path.join(sims.work, "server-sim.log"), errors="replace") as f:
        lookups = sum(1 for line in f if "registration lookup c=" in line and "answered 503" in line)
    figures["refused lookups"] = lookups
    if lookups != 5:
        raise Failed(f"{lookups} refused registration lookups before the restart, not 5", figures)
    sims.start_receiver(write_scenario(os.path.join(ctx.args.work, "s2.txt"), 1, count, 0.3))
    wait_for("the service after the restart",
             lambda: board.run("systemctl is-active kelvara")[1].strip() == "active", 120)
    check_provisioned(board, figures)
    wait_for(f"{count} alarms at the server", lambda: len(sims.posted()) >= count, 180)
    figures["relayed"] = f"{len(sims.posted())}/{count}"
    figures["total"] = f"{time.monotonic() - start:.0f}s"
    board.close()
    return figures


def scenario_power_cuts(ctx):
    sims, args, figures = ctx.sims, ctx.args, {}
    seed = args.seed if args.seed is not None else random.randrange(1 << 31)
    rng = random.Random(seed)
    log(f"power cuts: seed {seed}")
    figures["seed"] = seed
    sims.start_server()
    board = ctx.board("s3")
    next_number = 1
    read_before_cut = []      # per cut: numbers whose "Received data" line reached the test
    boots, cycle_times = [], []
    for cut in range(args.cuts + 1):
        # Each boot gets a receiver that goes on where the last left off, as a real one would.
        count = 400 if cut < args.cuts else 20  # the last boot only drains the queue
        sims.start_receiver(write_scenario(os.path.join(args.work, f"s3-{cut}.txt"), next_number, count, 0.25))
        cycle_start = time.monotonic()
        boots.append(board.boot())
        board.wait_console("Received data", 180)
        if cut == args.cuts:
            break
        # Short outages of the server while the stream runs, and the cut at a random moment.
        run_for = rng.uniform(4, 20)
        end = time.monotonic() + run_for
        outage_at = time.monotonic() + rng.uniform(0, 4)
        while time.monotonic() < end:
            if time.monotonic() >= outage_at:
                sims.outage(rng.choice([2, 3, 5]))
                outage_at = time.monotonic() + rng.uniform(4, 8)
            time.sleep(0.1)
        board.cut()
        sims.stop_receiver()
        numbers = console_received(board.console)
        read_before_cut.append(numbers)
        sent = [number_of_datetime(r["dateTime"]) for r in sims.sent()] if sims.sent() else []
        next_number = max([next_number - 1] + sent + numbers) + 1
        cycle_times.append(time.monotonic() - cycle_start)
        log(f"cut {cut + 1}/{args.cuts} after {run_for:.1f}s: {len(numbers)} alarms read this boot")
    # The last boot: let the queue drain.
    wanted = {n for ns in read_before_cut for n in ns}

    # The last boot: wait until every alarm read before a cut is at the server, or until the
    # posts have stopped coming for a while (what is missing then is lost).
    last_count, last_change = -1, time.monotonic()
    while time.monotonic() - last_change < 30:
        posts = sims.posted()
        if wanted <= {number_of_datetime(r["form"].get("dateTime")) for r in posts}:
            break
        if len(posts) != last_count:
            last_count, last_change = len(posts), time.monotonic()
        time.sleep(1)
    time.sleep(3)
    board.cut()
    sims.stop_receiver()
    posted_all = [number_of_datetime(r["form"].get("dateTime")) for r in sims.posted()]
    posted = [n for n in posted_all if n is not None]
    sent = {number_of_datetime(r["dateTime"]) for r in sims.sent()}
    firsts, seen = [], set()
    for n in posted:
        if n not in seen:
            seen.add(n)
            firsts.append(n)
    lost = sorted(wanted - seen)
    never_sent = sorted(set(posted) - sent) + [None] * (len(posted_all) - len(posted))
    out_of_order = sum(1 for a, b in zip(firsts, firsts[1:]) if b < a)
    figures["cuts"] = args.cuts
    figures["read before each cut"] = ",".join(str(len(ns)) for ns in read_before_cut)
    figures["posted"] = len(posted)
    figures["lost"] = len(lost)
    figures["duplicates"] = len(posted) - len(firsts)
    figures["out of order"] = out_of_order
    figures["never sent"] = len(never_sent)
    figures["boot"] = f"{min(boots):.0f}-{max(boots):.0f}s"
    figures["cycle"] = f"{min(cycle_times):.0f}-{max(cycle_times):.0f}s" if cycle_times else "-"
    problems = []
    if lost:
        problems.append(f"lost {len(lost)} alarms read before a cut: {lost[:20]}")
    if never_sent:
        problems.append(f"posted alarms never sent: {never_sent[:20]}")
    if out_of_order:
        problems.append(f"{out_of_order} first deliveries out of order")
    if problems:
        raise Failed("; ".join(problems), figures)
    return figures


def scenario_phone(ctx):
    sims, figures = ctx.sims, {}
    sims.start_server()
    sims.start_receiver(write_scenario(os.path.join(ctx.args.work, "s4.txt"), 1, 2, 0.3))
    board = ctx.board("s4", reuse=True)
    figures["boot"] = board.start()
    wait_for("the service", lambda: board.run("systemctl is-active kelvara")[1].strip() == "active", 120)
    wait_for("the endpoint", lambda: board.run(f"ss -ltn | grep -q ':{ENDPOINT_PORT} '")[0] == 0, 180)

    def post(number):
        start = time.monotonic()
        req = urllib.request.Request(f"http://127.0.0.1:{ENDPOINT_PORT}/update-phone", method="POST",
                                     data=f"phone_number={number}".encode(),
                                     headers={"Content-Type": "application/x-www-form-urlencoded"})
        with urllib.request.urlopen(req, timeout=30) as reply:
            reply.read()
            return reply.status, time.monotonic() - start

    first = "010-2222-3333"
    status, took = post(first)
    if status != 200:
        raise Failed(f"POST /update-phone answered {status}")
    figures["reply"] = f"{took:.2f}s"
    text = board.out("cat /var/lib/kelvara/config.yaml")
    if f'call_no: "{first}"' not in text and f"call_no: {first}" not in text:
        raise Failed(f"config.yaml after the change: {text}")
    # The cut right after the reply: the file must be whole, with the old or the new number.
    second = "010-4444-5555"
    status, _ = post(second)
    board.cut()
    board.boot()
    text = board.out("cat /var/lib/kelvara/config.yaml")
    keys = [line.split(":", 1)[0] for line in text.splitlines()]
    expected = ["call_no", "server_address", "max_retries", "reconnect_interval", "read_timeout",
                "rest_api_endpoint", "rest_api_get_device"]
    if keys != expected:
        raise Failed(f"config.yaml after the cut is not whole: {text!r}")
    number = next((n for n in (first, second) if n in text), None)
    if number is None:
        raise Failed(f"config.yaml after the cut holds neither number: {text!r}")
    figures["after cut"] = "new" if number == second else "old"
    ctx.keep(board)
    return figures


def scenario_package_life(ctx):
    sims, figures = ctx.sims, {}
    sims.start_server()
    queued = 8
    board = ctx.board("s5", reuse=True)
    figures["boot"] = board.start()
    wait_for("provisioning", lambda: f"{GUEST_IP}/24" in board.out("ip -4 -o addr show dev eth0"), 180)
    sims.stop_server()  # down: alarms stay queued
    mark = os.path.getsize(board.console)  # a board from an earlier scenario has printed alarms of its own
    sims.start_receiver(write_scenario(os.path.join(ctx.args.work, "s5.txt"), 1, queued, 0.2))
    wait_for(f"{queued} alarms read", lambda: len(console_received(board.console, mark)) >= queued, 120)
    before = board.out("systemctl show -P MainPID kelvara")
    old_files = set(board.out("dpkg -L kelvara").splitlines())
    package_files = set(board.out('dpkg -L kelvara | while read -r f; do [ -d "$f" ] || echo "$f"; done').splitlines())
    start = time.monotonic()
    board.out("DEBIAN_FRONTEND=noninteractive apt-get install -y -q /root/kelvara-upgrade.deb", timeout=300)
    figures["upgrade"] = f"{time.monotonic() - start:.0f}s"
    figures["version"] = board.out("dpkg-query -W -f='${Version}' kelvara")
    wait_for("the service after the upgrade",
             lambda: board.run("systemctl is-active kelvara")[1].strip() == "active", 120)
    after = board.out("systemctl show -P MainPID kelvara")
    if after == before:
        raise Failed("the service was not restarted by the upgrade")
    # The restarted agent provisions first (a lookup, 60 s apart while the server is down),
    # then resends what its queue holds.
    sims.start_server()
    def resend_line():
        with open(board.console, "rb") as f:
            f.seek(mark)
            lines = f.read().decode("utf-8", "replace").splitlines()
        return next((l for l in lines if l.startswith("Resending")), None)
    figures["after restart"] = wait_for("the restarted agent's resend line", resend_line, 240)
    if figures["after restart"] != f"Resending {queued} saved alarms":
        raise Failed(f"after the upgrade: {figures['after restart']!r}, not {queued} saved alarms", figures)
    wait_for(f"{queued} alarms at the server",
             lambda: {number_of_datetime(r["form"]["dateTime"]) for r in sims.posted()} >= set(range(1, queued + 1)), 180)
    figures["delivered"] = f"{len({number_of_datetime(r['form']['dateTime']) for r in sims.posted()})}/{queued}"
    # Remove keeps the state directory; purge takes away what the package made, and only that.
    # Where a package and its maintainer scripts leave things (a listing of the whole disk
    # takes minutes under emulation).
    listing = ("find /etc /var /usr/sbin /usr/share/doc /usr/share/man/man8 /usr/share/lintian /lib/systemd -xdev "
               "\\( -path /var/log -o -path /var/cache -o -path /var/lib/dpkg -o -path /var/lib/apt -o -path /var/tmp \\) "
               "-prune -o -print | sort")
    files_before = set(board.out(listing, timeout=300).splitlines())
    board.out("DEBIAN_FRONTEND=noninteractive apt-get remove -y -q kelvara", timeout=300)
    # The stop's SIGTERM must leave the agent time to turn both indicators off.
    lines = board.out("cat /sys/class/gpio/gpio269/value /sys/class/gpio/gpio270/value").split()
    if lines != ["0", "0"]:
        raise Failed(f"the indicator lines after the service stopped: {lines}, not 0 and 0", figures)
    figures["lines after stop"] = "0/0"
    kept = board.out("ls /var/lib/kelvara")
    if "config.yaml" not in kept.split():
        raise Failed(f"apt remove did not keep /var/lib/kelvara: {kept!r}")
    board.out("DEBIAN_FRONTEND=noninteractive apt-get purge -y -q kelvara", timeout=300)
    files_after = set(board.out(listing, timeout=300).splitlines())
    gone = files_before - files_after
    # The package's files, its state directory, and what enabling its unit made (links, and
    # deb-systemd-helper's record of them).
    made = {p for p in gone if p in old_files or "kelvara" in p
            or p.startswith("/var/lib/systemd/deb-systemd-helper-")}
    # A .wants directory that held the package's links alone was made by enabling them
    # (paths.target.wants for kelvara-config.path) and goes when they are disabled.
    for p in gone:
        inside = [q for q in files_before if q.startswith(p + "/")]
        if p.startswith("/etc/systemd/system/") and p.endswith(".wants") and inside \
                and all("kelvara" in q for q in inside):
            made.add(p)
    others = sorted(gone - made)
    left = sorted(package_files & files_after)
    if board.run("test -e /var/lib/kelvara")[0] == 0:
        raise Failed("apt purge left /var/lib/kelvara")
    if others:
        raise Failed(f"apt purge removed files the package did not make: {others[:10]}")
    if left:
        raise Failed(f"apt purge left the package's files: {left[:10]}")
    figures["removed by purge"] = len(gone)
    if board.run("systemctl cat kelvara")[0] == 0:
        raise Failed("the unit is still known after purge")
    board.close()
    return figures


def parse_span(text):
    """Seconds of a systemd time span as `systemctl show` prints it ("30s", "1min 30s")."""
    units = {"min": 60, "ms": 0.001, "us": 1e-6, "s": 1, "h": 3600}
    total = 0.0
    for part in text.split():
        for suffix in ("min", "ms", "us", "s", "h"):
            if part.endswith(suffix):
                total += float(part[:-len(suffix)]) * units[suffix]
                break
    return total


def unit_property(board, name):
    return board.out(f"systemctl show -P {name} kelvara")


def scenario_watchdog(ctx):
    sims, figures = ctx.sims, {}
    sims.start_server()
    board = ctx.board("s6", reuse=True)
    figures["boot"] = board.start()
    if unit_property(board, "Type") != "notify":
        raise Failed("the installed unit is not Type=notify: no watchdog to check")
    watchdog = parse_span(unit_property(board, "WatchdogUSec"))
    wait_for("the receiver link", lambda: board.run("cat /sys/class/gpio/gpio270/value")[1].strip() == "1", 180)
    # Ready only once the agent said so: the unit became active after its process started.
    started = int(unit_property(board, "ExecMainStartTimestampMonotonic"))
    active = int(unit_property(board, "ActiveEnterTimestampMonotonic"))
    figures["ready after"] = f"{(active - started) / 1e6:.1f}s"
    if active <= started:
        raise Failed("the unit was active before the agent reported readiness")
    status = board.out("systemctl status --no-pager kelvara")
    status_line = next((l.strip() for l in status.splitlines() if l.strip().startswith("Status:")), None)
    if not status_line:
        raise Failed(f"`systemctl status kelvara` shows no status line: {status[:400]}")
    figures["status"] = status_line[len("Status:"):].strip()[:60]
    pid = unit_property(board, "MainPID")
    count = 6
    board.out(f"kill -STOP {pid}")
    stopped = time.monotonic()
    sims.start_receiver(write_scenario(os.path.join(ctx.args.work, "s6.txt"), 1, count, 0.3))

    def restarted():
        new = board.run("systemctl show -P MainPID kelvara")[1].strip()
        state = board.run("systemctl is-active kelvara")[1].strip()
        return new not in ("0", pid) and state == "active"
    limit = watchdog + 60
    wait_for("the restart by the watchdog", restarted, limit + 120, interval=1)
    took = time.monotonic() - stopped
    figures["watchdog"] = f"{watchdog:.0f}s"
    figures["restarted after"] = f"{took:.0f}s"
    if took > limit:
        raise Failed(f"restarted {took:.0f} s after the stop, more than WatchdogSec {watchdog:.0f} s + 60 s", figures)
    # The restart was the watchdog's, not something else's.
    timeouts = board.out("journalctl -b -u kelvara --no-pager -o cat | grep -c 'Watchdog timeout' || true")
    figures["watchdog timeouts"] = timeouts
    if timeouts in ("", "0"):
        raise Failed("the journal shows no watchdog timeout of kelvara.service", figures)
    wait_for(f"{count} alarms at the server",
             lambda: {number_of_datetime(r["form"]["dateTime"]) for r in sims.posted()} >= set(range(1, count + 1)),
             180)
    firsts = []
    for r in sims.posted():
        n = number_of_datetime(r["form"].get("dateTime"))
        if n is not None and n not in firsts:
            firsts.append(n)
    if firsts != sorted(firsts):
        raise Failed(f"alarms sent during the stop arrived out of order: {firsts}", figures)
    figures["delivered"] = f"{len(firsts)}/{count} in order"
    ctx.keep(board)
    return figures


def scenario_slow_stop(ctx):
    """A slow management server (0.5 s a post) while the receiver hands over a burst, then
    `systemctl restart kelvara` at 4 s: the stop keeps what the agent read and what its
    socket held, and the agent started again delivers every alarm the receiver sent, first
    deliveries in the receiver's order."""
    sims, args, figures = ctx.sims, ctx.args, {}
    count, spread, stop_at = 120, 3.0, 4.0
    sims.start_server("--delay", "0.5")
    board = ctx.board("s10", reuse=True)
    figures["boot"] = board.start()
    wait_for("the service", lambda: board.run("systemctl is-active kelvara")[1].strip() == "active", 120)
    mark = os.path.getsize(board.console)
    cursor = json.loads(board.out("journalctl -q -n 1 -o json --no-pager"))["__CURSOR"]
    pid = unit_property(board, "MainPID")
    # The receiver plays its burst as soon as the agent dials it (within its reconnect
    # interval on a board an earlier scenario left, once provisioned after a boot).
    sims.start_receiver(write_scenario(os.path.join(args.work, "s10.txt"), 1, count, spread / count))
    wait_for("the receiver's first alarm", lambda: sims.sent(), 240, interval=0.05)
    first_sent = time.monotonic()
    time.sleep(max(0.0, first_sent + stop_at - time.monotonic()))
    if len(sims.sent()) < count:
        # Under a slow emulation the burst may run late: stopping inside it would find frames
        # between the receiver and the guest (socat, QEMU's network), which no agent holds.
        wait_for(f"the receiver's {count} alarms sent", lambda: len(sims.sent()) >= count, 60, interval=0.1)
        figures["all sent after"] = f"{time.monotonic() - first_sent:.1f}s"
    sent = [number_of_datetime(r["dateTime"]) for r in sims.sent()]
    figures["sent"] = len(sent)
    figures["printed before restart"] = len(console_received(board.console, mark))
    figures["posted before restart"] = len(sims.posted())
    figures["at"] = f"{time.monotonic() - first_sent:.1f}s"
    # Timed in the guest: the control channel's own delay is not the restart's.
    _, out = board.run("t=$(date +%s%N); systemctl restart kelvara; r=$?; "
                       "echo $r $(( ($(date +%s%N) - t) / 1000000 ))", timeout=120)
    sims.delay(0)
    status, took_ms = (int(v) for v in out.split()[-2:])
    figures["restart"] = f"{took_ms / 1000:.1f}s"
    if status != 0:
        raise Failed(f"systemctl restart kelvara ended with {status}", figures)
    if unit_property(board, "MainPID") in (pid, "0"):
        raise Failed("systemctl restart left the agent's process as it was", figures)
    stop_us = int(unit_property(board, "InactiveEnterTimestampMonotonic")) - \
        int(unit_property(board, "ActiveExitTimestampMonotonic"))
    figures["stop"] = f"{stop_us / 1e6:.1f}s" if stop_us > 0 else "-"
    # The stop must end by itself, cleanly and within the unit's TimeoutStopSec.
    journal = board.out(f"journalctl --after-cursor '{cursor}' -u kelvara -o cat --no-pager")
    unclean = [l for l in journal.splitlines()
               if any(w in l for w in ("Killing", "timed out", "Main process exited", "Failed with result"))]
    if unclean:
        raise Failed(f"the stopping agent did not end cleanly: {unclean[0]}", figures)

    try:
        wait_for(f"the {len(sent)} alarms sent at the server", lambda: set(sent) <= set(posted_numbers(sims)), 240)
    except Failed:
        pass  # what is missing is counted below
    time.sleep(3)  # anything more would be a repeat
    delivered = posted_numbers(sims)
    firsts = list(dict.fromkeys(delivered))
    with open(board.console, "rb") as f:
        f.seek(mark)
        console = f.read().decode("utf-8", "replace")
    resend = next((l for l in console.splitlines() if l.startswith("Resending")), None)
    figures["after restart"] = resend or "no resend line"
    lost = sorted(set(sent) - set(delivered))
    figures["lost"] = len(lost)
    figures["repeats"] = len(delivered) - len(firsts)
    figures["never sent"] = len(set(firsts) - set(sent))
    figures["delivered"] = f"{len(set(sent) & set(delivered))}/{len(sent)}"
    dropped = [l for l in console.splitlines() if "lost with it" in l]
    if lost:
        raise Failed(f"{len(lost)} alarms the receiver sent never reached the server: {lost[:20]}"
                     + (f"; the stop said: {dropped[0]}" if dropped else ""), figures)
    if dropped:
        raise Failed(f"the stop logged a loss: {dropped[0]}", figures)
    # A stop repeats at most the post in flight (the server records it after its delay).
    if figures["repeats"] > 1:
        raise Failed(f"{figures['repeats']} alarms posted twice: more than the post in flight", figures)
    if firsts != sent:
        out_of_order = sum(1 for a, b in zip(firsts, firsts[1:]) if a is None or b is None or b < a)
        raise Failed(f"first deliveries are not the receiver's order ({out_of_order} out of order, "
                     f"{figures['never sent']} never sent): {firsts[:30]}", figures)
    ctx.keep(board)
    return figures


CONFIG = "/var/lib/kelvara/config.yaml"
GOOD_CONFIG = "/root/config.yaml.good"


def scenario_config(ctx):
    """The installed config.yaml checks clean; a broken one stops the agent for good (status
    1, no restart loop), and an edit that mends it starts the agent again through
    kelvara-config.path, whether the file is written in place or renamed over."""
    sims, figures = ctx.sims, {}
    sims.start_server()
    sims.start_receiver(write_scenario(os.path.join(ctx.args.work, "s9-a.txt"), 1, 2, 0.3))
    board = ctx.board("s9", reuse=True)
    figures["boot"] = board.start()
    wait_for("the service", lambda: board.run("systemctl is-active kelvara")[1].strip() == "active", 120)
    check_provisioned(board, {})

    def prop(unit, name):
        return board.out(f"systemctl show -P {name} {unit}")

    status, out = board.run(f"kelvara --check-config {CONFIG}")
    if status != 0 or out.strip() != f"{CONFIG}: no findings":
        raise Failed(f"--check-config on the installed file ended with {status}: {out.strip()[:300]}")
    figures["check-config"] = "no findings"
    # The options beside a running agent, in its own directory: nothing made, nothing taken over.
    pid = prop("kelvara", "MainPID")
    before = board.out("ls -A /var/lib/kelvara")
    version = board.out("cd /var/lib/kelvara && kelvara --version")
    if not version.startswith("kelvara "):
        raise Failed(f"kelvara --version printed {version!r}")
    after = board.out("ls -A /var/lib/kelvara")
    if after != before or prop("kelvara", "MainPID") != pid:
        raise Failed(f"kelvara --version beside the running agent changed its directory ({before.split()} -> "
                     f"{after.split()}) or its process ({pid} -> {prop('kelvara', 'MainPID')})")
    figures["version"] = version

    for unit in ("kelvara-config.path", "kelvara-config.timer"):
        if board.run(f"systemctl is-enabled {unit}")[1].strip() != "enabled":
            raise Failed(f"{unit} is not enabled")
    if board.run("systemctl is-active kelvara-config.path")[1].strip() != "active":
        raise Failed("kelvara-config.path is not active: nothing watches config.yaml")

    board.out(f"cp -p {CONFIG} {GOOD_CONFIG}")
    owner = board.out(f"stat -c '%a %U:%G' {CONFIG}")
    broken = f"sed 's/^call_no:.*/call_no: \"\"/' {GOOD_CONFIG} >{CONFIG}"
    # An editor writes the file in place or renames a new one over it: each must start the agent.
    mends = [("in place", f"cat {GOOD_CONFIG} >{CONFIG}"),
             ("by rename", f"cp -p {GOOD_CONFIG} {CONFIG}.new && mv {CONFIG}.new {CONFIG}")]
    for first, (way, mend) in zip((True, False), mends):
        # The broken file reaches kelvara-config.service while the agent runs: it must leave
        # the agent alone, and it must be done before the agent fails, or it would start the
        # agent again itself.
        pid = prop("kelvara", "MainPID")
        seen = prop("kelvara-config.service", "InactiveExitTimestampMonotonic")
        board.out(broken)
        wait_for("kelvara-config.service run for the broken file",
                 lambda: prop("kelvara-config.service", "InactiveExitTimestampMonotonic") != seen
                 and prop("kelvara-config.service", "ActiveState") in ("inactive", "failed"), 30)
        if prop("kelvara", "MainPID") != pid:
            raise Failed("a change of config.yaml restarted the running agent", figures)
        if first:
            status, out = board.run(f"kelvara --check-config {CONFIG}")
            if status != 1 or "`call_no`" not in out:
                raise Failed(f"--check-config on an empty call_no ended with {status}: {out.strip()[:300]}", figures)
            figures["check-config broken"] = out.strip().splitlines()[0].replace("/var/lib/kelvara/", "")
        mark = os.path.getsize(board.console)
        cursor = json.loads(board.out("journalctl -q -n 1 -o json --no-pager"))["__CURSOR"]
        start = time.monotonic()
        status, out = board.run("systemctl restart kelvara", timeout=120)
        if status == 0:
            raise Failed("systemctl restart kelvara succeeded on a config.yaml without call_no", figures)
        wait_for("the unit failed", lambda: prop("kelvara", "ActiveState") == "failed", 60)
        ended = (prop("kelvara", "Result"), prop("kelvara", "ExecMainStatus"))
        if ended != ("exit-code", "1"):
            raise Failed(f"the unit ended with result {ended[0]}, status {ended[1]}; not exit-code and 1", figures)
        if first:
            first_cursor = cursor
            figures["failed after"] = f"{time.monotonic() - start:.0f}s"
            restarts = prop("kelvara", "NRestarts")
            started = prop("kelvara", "ExecMainStartTimestampMonotonic")
            time.sleep(20)
            now = (prop("kelvara", "ActiveState"), prop("kelvara", "NRestarts"),
                   prop("kelvara", "ExecMainStartTimestampMonotonic"))
            if now != ("failed", restarts, started):
                # kelvara-config.timer tries a failed agent 15 min after boot: named, should it be that.
                raise Failed(f"the failed agent was started again within 20 s: state {now[0]}, "
                             f"restarts {restarts} -> {now[1]}, kelvara-config.timer last at "
                             f"{prop('kelvara-config.timer', 'LastTriggerUSec')}", figures)
            figures["restarts in 20s"] = 0
            with open(board.console, "rb") as f:
                f.seek(mark)
                said = f.read().decode("utf-8", "replace")
            # The test image sends the agent's console to a port of its own, not to the journal.
            missing = said.count("missing required configuration")
            if missing != 1 or "`call_no`" not in said:
                raise Failed(f"the console of the failed start holds \"missing required configuration\" "
                             f"{missing} times, call_no {'named' if '`call_no`' in said else 'not named'}", figures)
            failures = board.out(f"journalctl --after-cursor '{cursor}' -u kelvara -o cat --no-pager"
                                 " | grep -c \"Failed with result 'exit-code'\" || true")
            if failures != "1":
                raise Failed(f"the journal shows {failures} failed starts, not 1", figures)
            figures["lines while failed"] = "/".join(
                board.out("cat /sys/class/gpio/gpio269/value /sys/class/gpio/gpio270/value").split())
            # A receiver of its own for the agent that the mend starts.
            sims.start_receiver(write_scenario(os.path.join(ctx.args.work, "s9-b.txt"), 3, 3, 0.3))
        fired = prop("kelvara-config.service", "ExecMainStartTimestampMonotonic")
        start = time.monotonic()
        board.out(mend)
        wait_for(f"the agent started again after config.yaml was mended {way}",
                 lambda: prop("kelvara", "ActiveState") == "active", 60)
        figures[f"active again ({way})"] = f"{time.monotonic() - start:.0f}s"
        if prop("kelvara-config.service", "ExecMainStartTimestampMonotonic") in (fired, "", "0"):
            raise Failed(f"the agent mended {way} was not started by kelvara-config.service", figures)
        check_provisioned(board, figures)
        if first:
            wait_for("alarms 3-5 at the server",
                     lambda: {number_of_datetime(r["form"]["dateTime"]) for r in sims.posted()} >= {3, 4, 5}, 180)
            figures["relayed after"] = "3/3"
    same = board.run(f"cmp -s {GOOD_CONFIG} {CONFIG}")[0] == 0
    if not same or board.out(f"stat -c '%a %U:%G' {CONFIG}") != owner:
        raise Failed("config.yaml is not back as it was", figures)
    board.out(f"rm -f {GOOD_CONFIG}")
    # What the failed starts left in the journal on purpose, for whoever counts errors there later.
    errors = board.out(f"journalctl --after-cursor '{first_cursor}' -p err -q -o cat --no-pager")
    figures["journal errors made"] = len(errors.splitlines()) if errors else 0
    for line in errors.splitlines():
        log(f"config: in the journal on purpose: {line}")
    ctx.keep(board)
    return figures


# ---------------------------------------------------------------- crash states

REPEAT_PROMISE = 64 + 1  # a read's worth of delivered marks held back, and the post in flight


class Marker:
    """Puts a mark in the working directory's write log each time new "Received data" lines
    are on the console: mark rK follows every write flushed before the first K lines were
    printed. Beside each mark it keeps how many posts the server had recorded just before
    and just after it (bounds of what had been delivered)."""

    def __init__(self, board, sims, start):
        self.board, self.sims, self.start = board, sims, start
        self.printed = []
        self.marks = {"start": (0, 0, 0)}
        self.order = ["start"]

    def pump(self):
        printed = console_received(self.board.console, self.start)
        if len(printed) <= len(self.printed):
            return
        self.printed = printed
        before = len(self.sims.posted())
        name = f"r{len(printed)}"
        self.board.out(f"crash-disk mark {name}")
        self.marks[name] = (len(printed), before, len(self.sims.posted()))
        self.order.append(name)

    def run_for(self, seconds, until=None):
        end = time.monotonic() + seconds
        while time.monotonic() < end:
            self.pump()
            if until and until():
                return True
            time.sleep(0.2)
        return False


def posted_numbers(sims):
    return [number_of_datetime(r["form"].get("dateTime")) for r in sims.posted()]


def check_states(lines, marker, posted, sent):
    """Checks every replayed state (the walk's JSON lines) against what the test saw; returns
    (figures, problems)."""
    problems = []
    states = [json.loads(l) for l in lines if l.startswith("{")]
    head = states[0] if states and "log" in states[0] else {}
    done = next((s for s in states if "done" in s), None)
    states = [s for s in states if "entry" in s]
    index = {name: i for i, name in enumerate(marker.order)}
    kinds = {"mark": 0, "flush": 0}
    max_repeats, waiting = 0, []
    for s in states:
        kinds[s["kind"]] = kinds.get(s["kind"], 0) + 1
        where = f"state at log entry {s['entry']} ({s['kind']}, after mark {s['mark']})"
        if s.get("mount") != 0:
            problems.append(f"{where}: does not mount: {s.get('mount_error')}")
            continue
        if s.get("tool") != 0 or not s.get("queue") or "runs" not in s["queue"]:
            problems.append(f"{where}: kelvara-queue failed ({s.get('tool')}): {s.get('tool_error') or s.get('queue')}")
            continue
        # The log's own last mark (closing it) stands after everything.
        mark = s["mark"] if s["mark"] in index else (marker.order[-1] if s["mark"] else "start")
        i = index[mark]
        k, delivered_low, _ = marker.marks[mark]
        # What may have been delivered by this state: what the server had recorded right
        # after this mark, or after the next one for a flush between two marks.
        if s["mark"] not in index and s["mark"]:
            delivered_high = len(posted)
        elif s["kind"] == "mark":
            delivered_high = marker.marks[mark][2]
        elif i + 1 < len(marker.order):
            delivered_high = marker.marks[marker.order[i + 1]][2]
        else:
            delivered_high = len(posted)
        numbers = []
        for seq, n, count in s["queue"]["runs"]:
            numbers += [None] * count if n is None else list(range(n, n + count))
        have = set(numbers)
        waiting.append(len(numbers))
        required = set(marker.printed[:k]) - set(posted[:delivered_high])
        lost = sorted(required - have)
        invented = (["undecodable"] if None in have else []) + sorted(n for n in have - {None} if n not in sent)
        out_of_order = sum(1 for a, b in zip(numbers, numbers[1:]) if a is not None and b is not None and b <= a)
        repeats = len(have & set(posted[:delivered_low]))
        max_repeats = max(max_repeats, repeats)
        if lost:
            problems.append(f"{where}: lost {len(lost)} printed alarms: {lost[:10]}")
        if invented:
            problems.append(f"{where}: alarms never sent: {invented[:10]}")
        if out_of_order:
            problems.append(f"{where}: {out_of_order} alarms out of the receiver's order")
        if repeats > REPEAT_PROMISE:
            problems.append(f"{where}: {repeats} alarms delivered before the mark would be posted again")
    figures = {"log entries": head.get("log"), "states": len(states),
               "marks/flushes": f"{kinds['mark']}/{kinds['flush']}",
               "waiting": f"{min(waiting)}-{max(waiting)}" if waiting else "-",
               "max repeats": max_repeats, "walk": f"{done['seconds']:.0f}s" if done else "unfinished"}
    times = [sum(s.get("t", [0])) for s in states]
    if times:
        figures["per state"] = f"{min(times):.1f}-{max(times):.1f}s"
        figures["mount"] = f"{max(s['t'][1] for s in states if 't' in s):.1f}s max"
    if not done:
        problems.append("the walk did not finish")
    return figures, problems


def settle(board):
    """On a loaded host udev may not have announced eth0 within systemd's 90 s: the set-up
    then failed for want of the device, not of anything under test; it runs again."""
    if board.run("systemctl is-active board-setup")[1].strip() != "active":
        board.out("udevadm settle --timeout=120; systemctl restart board-setup", timeout=300)


def boot_on_crash_disk(ctx, name, stack, what):
    """Boots the board, waits for provisioning and starts the agent on a working directory
    over `stack` (crash-disk's log or flakey). Returns the board, the console offset from
    which the run's lines count, and the figures so far."""
    figures = {"fs": ctx.args.fs}
    ctx.sims.start_server()
    board = ctx.board(f"{name}-{ctx.args.fs}")
    figures["boot"] = f"{board.boot():.0f}s"
    settle(board)
    wait_for("provisioning", lambda: f"{GUEST_IP}/24" in board.out("ip -4 -o addr show dev eth0"), 240)
    start = os.path.getsize(board.console)
    board.out(f"crash-disk start {ctx.args.fs} {stack}", timeout=300)
    wait_for(f"the agent on the {what} disk",
             lambda: board.run("systemctl is-active kelvara")[1].strip() == "active", 120)
    return board, start, figures


def scenario_crash_states(ctx):
    """The working directory on ext4 or f2fs over dm-log-writes while the agent relays
    through an outage with a backlog that rolls segments over, slow replies and a stop;
    then every flush and mark of the log replayed, mounted and read with kelvara-queue."""
    sims, args = ctx.sims, ctx.args
    fs = args.fs
    board, start, figures = boot_on_crash_disk(ctx, "s7", "log", "logged")
    marker = Marker(board, sims, start)
    first, burst = 1, args.burst
    # A trickle that drains, a burst while the server is out (it rolls a segment over, and
    # the drain afterwards removes the old one), a trickle again.
    path = os.path.join(args.work, f"s7-{fs}-a.txt")
    write_scenario(path, first, args.trickle, args.gap)
    with open(path, "a", encoding="utf-8") as f:
        f.write("wait 3\n")
    burst_file = write_scenario(os.path.join(args.work, f"s7-{fs}-b.txt"), first + args.trickle, burst, 0)
    with open(path, "a", encoding="utf-8") as f, open(burst_file, encoding="utf-8") as b:
        f.write(b.read())
    sims.start_receiver(path)
    phase = time.monotonic()
    if not marker.run_for(120 + args.trickle * args.gap * 3, lambda: len(marker.printed) >= args.trickle):
        raise Failed("the trickle was not read", figures)
    sims.outage(args.outage)
    marker.run_for(args.outage)
    figures["read in outage"] = len(marker.printed) - args.trickle
    # Slow replies for a while: the server again, answering after a second.
    sims.start_server("--delay", "1")
    marker.run_for(8)
    sims.start_server()
    # A stop in the middle of the drain.
    marker.run_for(10)
    board.out("systemctl restart kelvara", timeout=120)
    sims.stop_receiver()
    more = first + args.trickle + burst
    sims.start_receiver(write_scenario(os.path.join(args.work, f"s7-{fs}-c.txt"), more, 20, 0.1))
    total = args.trickle + burst + 20
    every = set(range(first, first + total))
    if not marker.run_for(args.drain, lambda: every <= set(posted_numbers(sims))):
        raise Failed(f"not every alarm delivered within {args.drain} s: "
                     f"{len(every - set(posted_numbers(sims)))} missing", figures)
    marker.run_for(2)
    figures["workload"] = f"{time.monotonic() - phase:.0f}s"
    figures["marks"] = len(marker.order)
    figures["printed"] = len(marker.printed)
    out = board.out("crash-disk finish", timeout=600)
    if "replay equals the device" not in out:
        raise Failed(f"the whole log replayed is not the device: {out[-300:]}", figures)
    if args.queue_tool:
        with open(args.queue_tool, "rb") as f:
            tool = base64.b64encode(f.read()).decode()
        board.out(f"echo {tool} | base64 -d >/usr/local/bin/kelvara-queue && chmod 0755 /usr/local/bin/kelvara-queue")
    if board.run("command -v kelvara-queue")[0] != 0:
        raise Failed("the package has no kelvara-queue to read the states with", figures)
    states_arg = "" if args.states is None else str(args.states)
    walk_start = time.monotonic()
    board.out(f"crash-disk walk {fs} {states_arg}", timeout=7200)
    lines = board.out("cat /var/tmp/crash/walk.jsonl", timeout=600).splitlines()
    with open(os.path.join(args.work, f"walk-{fs}.jsonl"), "w") as f:
        f.write("\n".join(lines) + "\n")
    sent = {number_of_datetime(r["dateTime"]) for r in sims.sent()}
    more_figures, problems = check_states(lines, marker, posted_numbers(sims), sent)
    figures.update(more_figures)
    figures["walk total"] = f"{time.monotonic() - walk_start:.0f}s"
    if problems:
        with open(os.path.join(args.work, f"problems-{fs}.txt"), "w") as f:
            f.write("\n".join(problems) + "\n")
        raise Failed(f"{len(problems)} bad states, first: " + "; ".join(problems[:3]), figures)
    board.close()
    return figures


def scenario_flakey(ctx):
    """The working directory on a dm-flakey device: writes fail for a window, then are
    dropped for a window (the device lies about durability), then it is healthy again,
    while alarms arrive and the server answers; then the agent stopped, the file system
    checked and mounted again as at a reboot, and the agent started."""
    sims, args = ctx.sims, ctx.args
    fs = args.fs
    board, start, figures = boot_on_crash_disk(ctx, "s8", "flakey", "flakey")
    pid = board.out("systemctl show -P MainPID kelvara")
    count = 240
    sims.start_receiver(write_scenario(os.path.join(args.work, f"s8-{fs}.txt"), 1, count, 0.25))
    wait_for("the first alarms", lambda: len(console_received(board.console, start)) >= 10, 180)
    windows = []
    for mode, seconds in (("error", args.window), ("healthy", 5), ("drop", args.window), ("healthy", 0)):
        board.out(f"crash-disk flakey {mode}", timeout=120)
        read = len(console_received(board.console, start))
        windows.append(f"{mode} at {read}")
        # A short outage inside each window: alarms must wait in the queue meanwhile.
        if mode != "healthy":
            sims.outage(3)
        time.sleep(seconds)
        if board.out("systemctl show -P MainPID kelvara") != pid:
            raise Failed(f"the agent restarted during the {mode} window", figures)
    figures["windows"] = ", ".join(windows)
    wait_for("the receiver's whole stream", lambda: len(console_received(board.console, start)) >= count, 240)
    printed = console_received(board.console, start)
    wait_for("every printed alarm at the server", lambda: set(printed) <= set(posted_numbers(sims)), 240)
    console = board.console_text()[start:]
    failures = [l for l in console.splitlines() if l.startswith("Alarm queue:") or "Alarm queue:" in l]
    figures["queue lines"] = len(failures)
    if not any("works again" not in l for l in failures):
        raise Failed("no failure of the queue logged while writes failed", figures)
    recovered_live = any("works again" in l for l in failures)
    status = board.out("systemctl is-active kelvara")
    if status != "active" or board.out("systemctl show -P MainPID kelvara") != pid:
        raise Failed(f"the agent did not stay up through the windows ({status})", figures)
    journal = board.out("journalctl -b -u kelvara --no-pager -o cat")
    if "Watchdog timeout" in journal:
        raise Failed("the watchdog fired", figures)
    # What a reboot does: the file system checked and mounted again from what reached the
    # device, the agent started on it; alarms printed and not yet delivered must come back.
    sims.outage(60)
    more = write_scenario(os.path.join(args.work, f"s8-{fs}-b.txt"), count + 1, 10, 0.1)
    sims.stop_receiver()
    sims.start_receiver(more)
    # While the queue cannot keep frames the agent reads only the one it posts next; with
    # a working queue it reads them all meanwhile. The stop comes inside the outage.
    wait_for("an alarm read in the outage", lambda: len(console_received(board.console, start)) > count, 60)
    time.sleep(3)
    figures["read in the outage"] = len(console_received(board.console, start)) - count
    out = board.out(f"crash-disk remount {fs}", timeout=300)
    figures["fsck"] = out.strip().splitlines()[-1][:60] if out.strip() else "clean"
    printed = console_received(board.console, start)
    # The stop may take the one frame whose post was in flight while the queue could not
    # keep it (logged); nothing else printed may go.
    allowed = 0 if recovered_live else 1
    wait_for("every printed alarm at the server after the restart",
             lambda: len(set(printed) - set(posted_numbers(sims))) <= allowed, 300)
    figures["lost in flight"] = len(set(printed) - set(posted_numbers(sims)))
    after = board.console_text()[start:]
    figures["skipped on read-back"] = sum(1 for l in after.splitlines() if "unreadable bytes" in l)
    # ext4 turns itself read-only when its journal cannot be written: then the queue works
    # again only on the file system mounted anew.
    figures["writing again"] = "live" if recovered_live else \
        ("after remount" if "Alarm queue: writing works again" in after or "Resending" in after else "never")
    figures["printed"] = len(printed)
    figures["delivered"] = len(set(posted_numbers(sims)) & set(printed))
    figures["repeats"] = len(posted_numbers(sims)) - len(set(posted_numbers(sims)))
    board.close()
    return figures


SCENARIOS = {
    "1": ("install-and-relay", scenario_install_and_relay),
    "2": ("reboot", scenario_reboot),
    "3": ("power-cuts", scenario_power_cuts),
    "4": ("phone-endpoint", scenario_phone),
    "5": ("package-life", scenario_package_life),
    "6": ("watchdog", scenario_watchdog),
    "7": ("crash-states", scenario_crash_states),
    "8": ("flakey", scenario_flakey),
    "9": ("config", scenario_config),
    "10": ("slow-stop", scenario_slow_stop),
}


class Context:
    """One scenario's simulators and boards. A scenario that leaves its board running and
    provisioned may hand it on (keep), and the next one that can start from such a board
    takes it (board(reuse=True)) instead of booting one: a boot is the dearest step."""

    def __init__(self, args, accel, carried=None):
        self.args = args
        self.accel = accel
        self.sims = None
        self.boards = []
        self.carried = carried
        self.kept = None

    def board(self, name, reuse=False):
        if reuse and self.carried and self.carried.proc.poll() is None:
            b, self.carried = self.carried, None
            b.reused = True
        else:
            if self.carried:  # two machines would want the same forwarded port
                self.carried.close()
                self.carried = None
            b = Board(self.args, self.accel, name)
        self.boards.append(b)
        return b

    def keep(self, board):
        self.kept = board

    def close(self, passed):
        if self.carried:
            self.carried.close()
        for b in self.boards:
            if not (passed and b is self.kept):
                b.close()
        self.boards = []
        if self.sims:
            self.sims.stop_all()
        return self.kept if passed else None


def probe_accel(args):
    """KVM only if a short boot shows it works; otherwise QEMU's own emulation (TCG)."""
    if args.arch != "amd64" or not os.path.exists("/dev/kvm"):
        return "tcg", "no /dev/kvm" if args.arch == "amd64" else "foreign architecture"
    try:
        os.close(os.open("/dev/kvm", os.O_RDWR))
    except OSError as e:
        return "tcg", f"/dev/kvm does not open: {e.strerror}"
    ctx = Context(args, "kvm")
    ctx.sims = Simulators(args.work)
    try:
        board = ctx.board("kvm-probe")
        board.power_on()
        took = board.wait_ready(timeout=90)
        return "kvm", f"probe boot {took:.0f}s"
    except (Unavailable, TimeoutError, OSError) as e:
        return "tcg", f"KVM probe boot failed ({str(e)[:80]})"
    finally:
        ctx.close(False)


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--arch", choices=["amd64", "arm64"], default="amd64")
    p.add_argument("--images", required=True)
    p.add_argument("--work", required=True)
    p.add_argument("--cuts", type=int, default=3)
    p.add_argument("--seed", type=int)
    p.add_argument("--fs", choices=["ext4", "f2fs"], default="ext4")
    p.add_argument("--states", type=int, help="crash states to check (default: every one)")
    p.add_argument("--burst", type=int, default=1300, help="alarms read in the outage (segments of 64 KiB: 1300 roll one over)")
    p.add_argument("--outage", type=int, default=30)
    p.add_argument("--trickle", type=int, default=120, help="alarms one at a time before the burst (a sync and a mark each)")
    p.add_argument("--gap", type=float, default=0.4, help="seconds between the trickle's alarms")
    p.add_argument("--drain", type=int, default=600)
    p.add_argument("--queue-tool", help="a build of kelvara to copy into the guest as kelvara-queue (the name makes it the queue reader) instead of the package's")
    p.add_argument("--window", type=int, default=15, help="seconds of failed, then of dropped writes")
    p.add_argument("scenarios", nargs="+", choices=sorted(SCENARIOS))
    args = p.parse_args()
    args.images = os.path.abspath(args.images)
    args.work = os.path.abspath(args.work)
    os.makedirs(args.work, exist_ok=True)
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
    for tool in ("qemu-img", "socat", "qemu-system-x86_64" if args.arch == "amd64" else "qemu-system-aarch64"):
        if not shutil.which(tool):
            print(f"board-test: {tool} is not installed: the board cannot be had", flush=True)
            return 2
    for f in ("disk.img", "vmlinuz", "initrd.img"):
        if not os.path.exists(os.path.join(args.images, f)):
            print(f"board-test: the image lacks {f}: the board cannot be had", flush=True)
            return 2

    accel, why = probe_accel(args)
    log(f"accelerator: {accel} ({why})")
    results = []
    carried = None
    total = time.monotonic()
    unavailable = False
    for number in args.scenarios:
        name, fn = SCENARIOS[number]
        ctx = Context(args, accel, carried)
        carried = None
        ctx.sims = Simulators(os.path.join(args.work, f"s{number}"))
        os.makedirs(ctx.sims.work, exist_ok=True)
        for f in (ctx.sims.server_record, ctx.sims.receiver_record):
            if os.path.exists(f):
                os.unlink(f)
        start = time.monotonic()
        verdict = None
        log(f"scenario {number} {name}: start")
        try:
            figures = fn(ctx)
            verdict = "PASS"
        except Failed as e:
            figures = e.args[1] if len(e.args) > 1 else {}
            verdict = f"FAIL ({e.args[0]})"
        except (Unavailable, TimeoutError) as e:
            figures, verdict, unavailable = {}, f"NO BOARD ({e})", True
        except Exception as e:  # noqa: BLE001 - a fault of the harness still ends in a verdict
            figures, verdict = {}, f"FAIL (harness error: {e!r})"
        finally:
            carried = ctx.close(verdict == "PASS")
        figures["time"] = f"{time.monotonic() - start:.0f}s"
        line = f"scenario {number} {name} {args.arch}/{accel}: {verdict}; " + ", ".join(
            f"{k} {v}" for k, v in figures.items())
        results.append((verdict, line))
        print(line, flush=True)
    if carried:
        carried.close()
    passed = sum(1 for v, _ in results if v == "PASS")
    print(f"board-test {args.arch}/{accel}: {passed}/{len(results)} scenarios passed in "
          f"{time.monotonic() - total:.0f}s ({why})", flush=True)
    if passed == len(results):
        return 0
    return 2 if unavailable and passed == 0 else 1


if __name__ == "__main__":
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))
    sys.exit(main())
