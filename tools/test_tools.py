#!/usr/bin/env python3
"""Self-tests of the field simulators: python3 tools/test_tools.py

Network traffic stays on 127.0.0.1; the simulators run as child processes and are
stopped by their own PIDs."""

import http.client
import importlib.machinery
import importlib.util
import json
import os
import signal
import socket
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.dont_write_bytecode = True  # keep tools/ free of __pycache__
sys.path.insert(0, HERE)
import simlib  # noqa: E402


def load_script(name):
    loader = importlib.machinery.SourceFileLoader(name.replace("-", "_"), os.path.join(HERE, name))
    found = importlib.util.spec_from_loader(loader.name, loader)
    module = importlib.util.module_from_spec(found)
    loader.exec_module(module)
    return module


receiver_sim = load_script("receiver-sim")
alarm_report = load_script("alarm-report")
CODEC = simlib.EucKr()


def wait_until(cond, timeout=10.0):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        if cond():
            return True
        time.sleep(0.05)
    return cond()


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class EucKrTest(unittest.TestCase):
    DEMO_NAMES = ["1층 복도", "감지기", "2층 사무실", "열감지기", "지하 1층 주차장", "발신기", "3층 계단실",
                  "연기감지기", "옥상 기계실", "적외선 감지기", "똠방각하", "B동 창고"]

    def test_demo_names_survive_encoding_and_decoding(self):
        for name in self.DEMO_NAMES:
            with self.subTest(name=name):
                data, warnings = CODEC.encode_name(name)
                self.assertEqual(warnings, [])
                self.assertEqual(CODEC.decode(data), name)

    def test_every_name_in_the_demo_scenario_round_trips(self):
        with open(os.path.join(HERE, "scenarios", "demo.txt"), encoding="utf-8") as f:
            steps = receiver_sim.parse_scenario(f.read(), CODEC)
        alarms = [s for s in steps if s.kind == "alarm"]
        self.assertGreater(len(alarms), 0)
        for s in alarms:
            self.assertEqual(CODEC.decode(s.zone), s.zone_text)
            self.assertEqual(CODEC.decode(s.device), s.device_text)

    def test_known_byte_forms(self):
        cases = [("1층", "31 C3 FE"), ("감", "B0 A8"), ("똠", "8C 63"), ("A&B", "41 26 42"), ("", "")]
        for text, hex_bytes in cases:
            with self.subTest(text=text):
                self.assertEqual(CODEC.encode_name(text)[0], bytes.fromhex(hex_bytes))

    def test_first_pointer_wins_for_a_code_point_listed_twice(self):
        with tempfile.NamedTemporaryFile("w", suffix=".txt", delete=False, encoding="utf-8") as f:
            f.write("# header\n\n   5\t0xAC00\tfirst\n   0\t0xAC01\tother\n 200\t0xAC00\tsecond\n")
        try:
            codec = simlib.EucKr(f.name)
        finally:
            os.unlink(f.name)
        self.assertEqual(codec.encode_char("\uAC00"), bytes([0x81, 0x41 + 5]))
        self.assertEqual(codec.decode(bytes([0x81 + 1, 0x41 + 10])), "\uAC00")

    def test_long_names_are_cut_at_a_character_boundary(self):
        cases = [
            ("가" * 13, "가" * 12, 24),
            ("A" + "가" * 12, "A" + "가" * 11, 23),
            ("A" * 30, "A" * 24, 24),
            ("가" * 12, "가" * 12, 24),  # exactly full: no cut
        ]
        for text, kept, size in cases:
            with self.subTest(text=text):
                data, warnings = CODEC.encode_name(text)
                self.assertEqual(len(data), size)
                self.assertEqual(CODEC.decode(data), kept)
                self.assertEqual(len(warnings), 0 if kept == text else 1)

    def test_characters_without_euc_kr_form_become_question_marks(self):
        data, warnings = CODEC.encode_name("감지기😀")
        self.assertEqual(CODEC.decode(data), "감지기?")
        self.assertEqual(len(warnings), 1)

    def test_decoder_replacement_rules(self):
        cases = [("80", "\uFFFD"), ("FF", "\uFFFD"), ("C7 41", "\uFFFDA"), ("C9 A1", "\uFFFD"), ("31 B0", "1\uFFFD"),
                 ("41 42 00 43", "AB\x00C")]
        for hex_bytes, text in cases:
            with self.subTest(bytes=hex_bytes):
                self.assertEqual(CODEC.decode(bytes.fromhex(hex_bytes)), text)


class FrameTest(unittest.TestCase):
    def test_layout_of_the_example_alarm(self):
        zone, _ = CODEC.encode_name("1층")
        alarm = simlib.Alarm(1, [2024, 3, 15, 8, 5, 9], 1, [0, 1, 2, 3, 4, 5, 6], zone, b"")
        frame = alarm.frame()
        self.assertEqual(len(frame), 64)
        self.assertEqual(frame[:16], bytes([64, 1, 24, 3, 15, 8, 5, 9, 1, 0, 1, 2, 3, 4, 5, 6]))
        self.assertEqual(frame[16:40], bytes.fromhex("31C3FE") + bytes(21))
        self.assertEqual(frame[40:], bytes(24))
        self.assertEqual(simlib.expected_form(alarm, CODEC), {
            "type": "6", "dateTime": "2024-03-15 08:05:09", "status": "동작", "addr": "01-2-345-6",
            "zoneNm": "1층", "deviceNm": ""})

    def test_record_round_trip(self):
        alarm = simlib.Alarm(200, [2255, 13, 0, 24, 0, 0], 7, [12, 0, 1, 2, 3, 4, 5], b"\xb0\xa8", b"AB")
        back = simlib.Alarm.from_record(json.loads(json.dumps(alarm.to_record())))
        self.assertEqual(back.frame(), alarm.frame())
        self.assertEqual(back.addr_text(), "120-1-234-5")


class ScenarioTest(unittest.TestCase):
    def test_steps_are_read(self):
        steps = receiver_sim.parse_scenario(
            "# comment\n\n3 | off | 1,2,3,4,5,6,7 | 2024-03-15 08:05:09 | 1층 | \n"
            "wait 0.5\nfiller 3\nhold\nhold 2\nraw 00 40\nclose\n2 | 해제 | 0 0 0 0 0 0 0 | now | A | B\n", CODEC)
        self.assertEqual([s.kind for s in steps], ["alarm", "wait", "filler", "hold", "hold", "raw", "close", "alarm"])
        a = steps[0]
        self.assertEqual((a.type_code, a.on, a.address, a.when, a.zone, a.device),
                         (3, 0, [1, 2, 3, 4, 5, 6, 7], [2024, 3, 15, 8, 5, 9], bytes.fromhex("31C3FE"), b""))
        self.assertEqual((steps[1].seconds, steps[2].count, steps[3].seconds, steps[4].seconds, steps[5].data),
                         (0.5, 3, None, 2.0, b"\x00\x40"))
        self.assertIsNone(steps[7].when)

    def test_mistakes_name_their_line(self):
        cases = [
            ("1 | on | 0 1 2 3 4 5 6 | now | A", "line 1: an alarm has 6 fields"),
            ("\n1 | on | 0 1 2 | now | A | B", "line 2: the address needs 7 numbers"),
            ("256 | on | 0 1 2 3 4 5 6 | now | A | B", "line 1: type 256 is outside 0..255"),
            ("1 | on | 0 1 2 3 4 5 6 | 1999-01-01 00:00:00 | A | B", "line 1: year 1999 is outside 2000..2255"),
            ("1 | on | 0 1 2 3 4 5 6 | yesterday | A | B", "line 1: time 'yesterday'"),
            ("wait soon", "line 1: wait 'soon' is not a number"),
            ("raw zz", "line 1: raw needs hexadecimal bytes"),
            ("jump 3", "line 1: not understood"),
        ]
        for text, message in cases:
            with self.subTest(text=text):
                with self.assertRaises(receiver_sim.ScenarioError) as ctx:
                    receiver_sim.parse_scenario(text, CODEC)
                self.assertIn(message, str(ctx.exception))


    def test_a_mistake_in_the_file_is_reported_without_the_usage_text(self):
        with tempfile.NamedTemporaryFile("w", suffix=".txt", encoding="utf-8") as f:
            f.write("# fine\n1 | on | 0 1 2 | now | A | B\n")
            f.flush()
            run = subprocess.run([sys.executable, os.path.join(HERE, "receiver-sim"), "--check", f.name],
                                 capture_output=True, text=True)
        self.assertEqual(run.returncode, 2)
        self.assertEqual(run.stdout, "")
        self.assertEqual(run.stderr, f"receiver-sim: {f.name}: line 2: the address needs 7 numbers, found 3\n")


class TableTest(unittest.TestCase):
    def test_fixed_columns_stay_aligned_whatever_the_names_display_width(self):
        widths = [6, 4, 3]
        names = ["ab", "가나", "가나다라", "abcdefgh", "a가나다", "ａｂｃｄ", "e\u0301e\u0301"]
        starts = set()
        for name in names:
            with self.subTest(name=name):
                row = simlib.format_fixed_row([name, "x", "end"], widths)
                cut = row.rindex("x")
                self.assertLessEqual(simlib.text_width(row[:cut]), 8)
                starts.add(simlib.text_width(row[:cut]))
        self.assertEqual(starts, {8})  # 6 columns and the two-space gap, for every name
        self.assertEqual(simlib.clip("가나다라", 6), "가나~")
        self.assertEqual(simlib.clip("a가나다", 6), "a가나~")


class ReportTest(unittest.TestCase):
    def sent(self, second):
        return simlib.Alarm(1, [2024, 1, 1, 0, 0, second], 1, [0] * 7, b"A", b"").to_record()

    def received(self, second):
        return {"form": {"type": "6", "dateTime": f"2024-01-01 00:00:{second:02d}", "status": "동작",
                         "addr": "00-0-000-0", "zoneNm": "A", "deviceNm": "", "callNo": "x"}}

    def test_finds_lost_doubled_and_reordered_alarms(self):
        cases = [
            ([1, 2, 3], [1, 2, 3], 0),
            ([1, 2, 3], [1, 3], 2),     # one lost shifts the rest
            ([1, 2], [1, 2, 2], 1),     # doubled
            ([1, 2], [2, 1], 2),        # out of order
        ]
        for sent, got, problems in cases:
            with self.subTest(sent=sent, got=got):
                result = alarm_report.compare([self.sent(s) for s in sent], [self.received(s) for s in got], CODEC)
                self.assertEqual(len(result), problems, result)


class SimProcess:
    def __init__(self, *args):
        self.out = tempfile.NamedTemporaryFile("w+", suffix=".txt", delete=False)
        self.proc = subprocess.Popen([sys.executable, *args], stdout=self.out, stderr=subprocess.STDOUT)

    def output(self):
        with open(self.out.name, encoding="utf-8") as f:
            return f.read()

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.out.close()
        os.unlink(self.out.name)


class ServerSimTest(unittest.TestCase):
    FORM = ("addr=01-2-345-6&callNo=010-1234-5678&dateTime=2024-03-15+08%3A05%3A09&deviceNm=&"
            "status=%EB%8F%99%EC%9E%91&type=6&zoneNm=1%EC%B8%B5")

    def start(self, *options):
        self.port = free_port()
        self.record = tempfile.NamedTemporaryFile(suffix=".jsonl", delete=False).name
        self.addCleanup(os.unlink, self.record)
        self.sim = SimProcess(os.path.join(HERE, "server-sim"), "--host", "127.0.0.1", "--port", str(self.port),
                              "--record", self.record, *options)
        self.addCleanup(self.sim.stop)
        self.assertTrue(wait_until(lambda: "listening on" in self.sim.output()), self.sim.output())

    def connect(self):
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=5)
        self.addCleanup(conn.close)
        return conn

    def records(self):
        with open(self.record, encoding="utf-8") as f:
            return [json.loads(line) for line in f if line.strip()]

    def post(self, conn=None):
        conn = conn or self.connect()
        conn.request("POST", "/alarm", self.FORM, {"Content-Type": "application/x-www-form-urlencoded"})
        reply = conn.getresponse()
        return reply.status, reply.read()

    def test_registration_echoes_the_phone_number(self):
        self.start("--dlc-ip", "10.1.2.3", "--rec-ip", "127.0.0.9", "--seq", "7", "--ord-no", "3",
                   "--serial-key", "K-1")
        conn = self.connect()
        conn.request("GET", "/device?c=010-1234-5678")
        reply = conn.getresponse()
        self.assertEqual(reply.status, 200)
        self.assertEqual(json.loads(reply.read()), {"seq": 7, "ordNo": 3, "serial_key": "K-1",
                                                    "call_no": "010-1234-5678", "dlc_ip": "10.1.2.3",
                                                    "rec_ip": "127.0.0.9"})

    def test_alarms_are_decoded_recorded_and_served_over_one_connection(self):
        self.start("--fail-every", "2", "--fail-status", "503")
        conn = self.connect()
        self.assertEqual([self.post(conn)[0] for _ in range(3)], [200, 503, 200])
        recs = self.records()
        self.assertEqual([r["reply"] for r in recs], [200, 503, 200])
        self.assertEqual(recs[0]["form"], {"addr": "01-2-345-6", "callNo": "010-1234-5678",
                                           "dateTime": "2024-03-15 08:05:09", "deviceNm": "", "status": "동작",
                                           "type": "6", "zoneNm": "1층"})
        self.assertIn("1층", self.sim.output())

    def test_an_outage_refuses_connections_then_ends(self):
        self.start("--down-after", "1", "--down-for", "1.5")
        conn = self.connect()
        self.assertEqual(self.post(conn)[0], 200)  # the alarm that starts the outage is still answered
        with self.assertRaises(OSError):
            self.post(conn)  # the kept-alive connection gets no answer
        self.assertTrue(wait_until(lambda: "OUTAGE" in self.sim.output()))
        with self.assertRaises(ConnectionRefusedError):
            socket.create_connection(("127.0.0.1", self.port), timeout=2).close()
        self.assertTrue(wait_until(lambda: "back up" in self.sim.output()), self.sim.output())
        self.assertEqual(self.post()[0], 200)
        self.assertEqual(len(self.records()), 2)  # nothing recorded while down

    def test_the_delay_is_changed_while_running(self):
        self.start("--delay", "0.6")

        def timed_post():
            start = time.monotonic()
            status = self.post()[0]
            return status, time.monotonic() - start

        status, took = timed_post()
        self.assertEqual(status, 200)
        self.assertGreaterEqual(took, 0.6)
        conn = self.connect()
        for value, expected in (("-1", 400), ("soon", 400), ("0", 200)):
            conn.request("POST", f"/_control/delay?seconds={value}", b"")
            reply = conn.getresponse()
            reply.read()
            self.assertEqual(reply.status, expected, value)
        status, took = timed_post()
        self.assertEqual(status, 200)
        self.assertLess(took, 0.5)
        self.assertEqual(len(self.records()), 2)  # control requests are no alarms

    def test_redirect_307_keeps_the_form(self):
        self.start("--redirect", "307", "--redirect-to", "/alarm2")
        conn = self.connect()
        conn.request("POST", "/alarm", self.FORM, {"Content-Type": "application/x-www-form-urlencoded"})
        reply = conn.getresponse()
        reply.read()
        self.assertEqual((reply.status, reply.getheader("Location")), (307, "/alarm2"))
        conn.request("POST", "/alarm2", self.FORM, {"Content-Type": "application/x-www-form-urlencoded"})
        self.assertEqual(conn.getresponse().status, 200)
        self.assertEqual([r["path"] for r in self.records()], ["/alarm2"])


class ReceiverSimTest(unittest.TestCase):
    def start(self, scenario, *options):
        self.port = free_port()
        fd, path = tempfile.mkstemp(suffix=".txt")
        with os.fdopen(fd, "w", encoding="utf-8") as f:
            f.write(scenario)
        self.addCleanup(os.unlink, path)
        self.sim = SimProcess(os.path.join(HERE, "receiver-sim"), "--host", "127.0.0.1", "--port", str(self.port),
                              path, *options)
        self.addCleanup(self.sim.stop)
        self.assertTrue(wait_until(lambda: "listening on" in self.sim.output()), self.sim.output())
        conn = socket.create_connection(("127.0.0.1", self.port), timeout=10)
        self.addCleanup(conn.close)
        return conn

    @staticmethod
    def read(conn, n):
        data = b""
        while len(data) < n:
            chunk = conn.recv(n - len(data))
            if not chunk:
                break
            data += chunk
        return data

    def test_frames_then_heartbeat_fillers(self):
        conn = self.start("1 | on | 0 1 2 3 4 5 6 | 2024-03-15 08:05:09 | 1층 | 감지기\n", "--heartbeat", "0.2")
        frame = self.read(conn, 64)
        zone, device = CODEC.encode_name("1층")[0], CODEC.encode_name("감지기")[0]
        self.assertEqual(frame, simlib.Alarm(1, [2024, 3, 15, 8, 5, 9], 1, list(range(7)), zone, device).frame())
        self.assertEqual(self.read(conn, 3), b"\0\0\0")
        self.assertIn('frame #1: type 1 on  addr 01-2-345-6 time 2024-03-15 08:05:09 zone "1층" device "감지기"',
                      self.sim.output())

    def test_hold_waits_for_sigusr1_sent_even_before_it(self):
        conn = self.start("wait 0.5\nhold 30\nraw 41\n")
        self.sim.proc.send_signal(signal.SIGUSR1)  # before the hold starts: kept for it
        conn.settimeout(5)
        self.assertEqual(self.read(conn, 1), b"A")
        conn2 = socket.create_connection(("127.0.0.1", self.port), timeout=1)
        self.addCleanup(conn2.close)
        with self.assertRaises(socket.timeout):
            self.read(conn2, 1)  # a second hold needs its own release
        self.sim.proc.send_signal(signal.SIGUSR1)
        conn2.settimeout(5)
        self.assertEqual(self.read(conn2, 1), b"A")

    def test_close_step_ends_the_connection(self):
        conn = self.start("raw 00\nclose\n")
        self.assertEqual(self.read(conn, 2), b"\0")


if __name__ == "__main__":
    unittest.main()
