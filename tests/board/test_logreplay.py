#!/usr/bin/env python3
"""The crash-state replay (tests/board/guest/log-replay) on logs made here, as the kernel's
log-writes target lays them out: the states it rebuilds, its walk over them, and the logs it
must refuse."""

import importlib.machinery
import importlib.util
import os
import struct
import sys
import tempfile
import unittest

sys.dont_write_bytecode = True
HERE = os.path.dirname(os.path.abspath(__file__))
_loader = importlib.machinery.SourceFileLoader("logreplay", os.path.join(HERE, "guest", "log-replay"))
_spec = importlib.util.spec_from_loader("logreplay", _loader)
lr = importlib.util.module_from_spec(_spec)
_loader.exec_module(lr)


def make_log(entries, sectorsize=512, count=None, magic=lr.MAGIC, version=1):
    """A log of (sector, flags, data-or-mark-name-or-sector-count) entries."""
    out = bytearray(sectorsize)
    struct.pack_into("<QQQI", out, 0, magic, version, len(entries) if count is None else count, sectorsize)
    for sector, flags, payload in entries:
        block = bytearray(sectorsize)
        if flags & lr.MARK:
            name = payload.encode()
            struct.pack_into("<QQQQ", block, 0, 0, 0, flags, len(name))
            block[32:32 + len(name)] = name
            out += block
        elif flags & lr.DISCARD:
            struct.pack_into("<QQQQ", block, 0, sector, payload, flags, 0)
            out += block
        else:
            data = payload or b""
            assert len(data) % sectorsize == 0
            struct.pack_into("<QQQQ", block, 0, sector, len(data) // sectorsize, flags, 0)
            out += block + data
    return bytes(out)


def fill(byte, sectors=1, sectorsize=512):
    return bytes([byte]) * (sectors * sectorsize)


class ReplayTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.addCleanup(self.dir.cleanup)

    def files(self, log_bytes, device_sectors=16, sectorsize=512):
        log_path = os.path.join(self.dir.name, "log")
        with open(log_path, "wb") as f:
            f.write(log_bytes)
        target = os.path.join(self.dir.name, "target")
        with open(target, "wb") as f:
            f.truncate(device_sectors * sectorsize)
        return log_path, target

    def replay_states(self, log_bytes, sectorsize=512, order=None):
        """The target's bytes after each crash state, walking them in turn on one copy."""
        log_path, target = self.files(log_bytes, sectorsize=sectorsize)
        with open(log_path, "rb") as log:
            size, entries = lr.read_log(log)
            self.assertEqual(size, sectorsize)
            fd = os.open(target, os.O_RDWR)
            rep = lr.Replayer(log, fd, size, entries)
            states = {}
            for i in order or lr.crash_states(entries):
                rep.apply_to(i)
                states[i] = os.pread(fd, 16 * sectorsize, 0)
            os.close(fd)
        return entries, states

    def test_each_state_holds_what_was_written_before_it(self):
        for sectorsize in (512, 4096):
            with self.subTest(sectorsize=sectorsize):
                log = make_log([
                    (0, 0, fill(1, 2, sectorsize)),           # 0 write sectors 0-1
                    (0, lr.FLUSH, None),                       # 1 flush
                    (1, lr.FUA, fill(2, 1, sectorsize)),       # 2 write over sector 1
                    (0, lr.MARK, "r1"),                        # 3 mark
                    (0, lr.DISCARD, 1),                        # 4 discard sector 0
                    (3, lr.FLUSH, fill(3, 1, sectorsize)),     # 5 flush with data at sector 3
                    (0, lr.MARK, "r2"),                        # 6
                ], sectorsize)
                entries, states = self.replay_states(log, sectorsize)
                self.assertEqual(sorted(states), [1, 3, 5, 6])
                s = sectorsize
                self.assertEqual(states[1][:2 * s], fill(1, 2, s))
                self.assertEqual(states[1][2 * s:], bytes(14 * s))
                self.assertEqual(states[3][:2 * s], fill(1, 1, s) + fill(2, 1, s))
                self.assertEqual(states[5][:4 * s], bytes(s) + fill(2, 1, s) + bytes(s) + fill(3, 1, s))
                self.assertEqual(states[6], states[5])
                self.assertEqual([e.kind() for e in entries], ["write", "flush", "write", "mark", "discard", "flush", "mark"])
                self.assertEqual(lr.marks_before(entries, 5), "r1")
                self.assertIsNone(lr.marks_before(entries, 2))

    def test_walking_on_one_copy_equals_replaying_each_state_afresh(self):
        writes = [(k % 7, lr.FLUSH if k % 3 == 0 else 0, fill(k + 1, 1 + k % 2)) for k in range(12)]
        log = make_log(writes)
        _, walked = self.replay_states(log)
        for i, data in walked.items():
            _, fresh = self.replay_states(log, order=[i])
            self.assertEqual(fresh[i], data, f"state {i}")
        # Going back is refused rather than giving a wrong state.
        log_path, target = self.files(log)
        with open(log_path, "rb") as f:
            size, entries = lr.read_log(f)
            fd = os.open(target, os.O_RDWR)
            rep = lr.Replayer(f, fd, size, entries)
            rep.apply_to(6)
            with self.assertRaises(lr.LogError):
                rep.apply_to(3)
            os.close(fd)

    def test_states_from_a_mark_and_their_spread(self):
        log = make_log([(0, lr.FLUSH, None), (0, lr.MARK, "mkfs"), (0, 0, fill(1)), (0, lr.FLUSH, None),
                        (0, lr.MARK, "start"), (0, lr.FLUSH, None), (1, 0, fill(2)), (0, lr.MARK, "r9")])
        log_path, _ = self.files(log)
        with open(log_path, "rb") as f:
            _, entries = lr.read_log(f)
        self.assertEqual(lr.crash_states(entries), [0, 1, 3, 4, 5, 7])
        self.assertEqual(lr.crash_states(entries, "start"), [4, 5, 7])
        with self.assertRaises(lr.LogError):
            lr.crash_states(entries, "absent")
        states = list(range(100))
        for n in (1, 7, 50, 99):
            picked = lr.spread(states, n)
            self.assertEqual(len(picked), n)
            self.assertEqual(picked[-1], 99)
            self.assertEqual(picked, sorted(set(picked)))
        self.assertEqual(lr.spread(states, 500), states)
        self.assertEqual(lr.spread(states, None), states)

    def test_logs_that_are_not_whole_are_refused(self):
        good = make_log([(0, 0, fill(1, 2)), (0, lr.MARK, "m")])
        cases = {
            "empty": b"",
            "magic": make_log([], magic=0x1234),
            "version": make_log([], version=2),
            "sector size": struct.pack("<QQQI", lr.MAGIC, 1, 0, 1000) + bytes(1000),
            "data cut short": good[:512 + 512 + 700],
            "more entries than the log holds": make_log([(0, lr.MARK, "m")], count=3),
            "mark longer than its sector":
            struct.pack("<QQQI", lr.MAGIC, 1, 1, 512) + bytes(512 - 28) + struct.pack("<QQQQ", 0, 0, lr.MARK, 600) + bytes(480),
        }
        for name, data in cases.items():
            with self.subTest(name):
                log_path, _ = self.files(data)
                with open(log_path, "rb") as f, self.assertRaises(lr.LogError):
                    lr.read_log(f)
        log_path, _ = self.files(good)
        with open(log_path, "rb") as f:
            self.assertEqual(len(lr.read_log(f)[1]), 2)


class ReduceTest(unittest.TestCase):
    def test_alarms_fold_into_runs_where_sequence_and_time_both_rise_by_one(self):
        epoch = lr.calendar.timegm((2026, 1, 1, 0, 0, 0, 0, 0, 0))

        def frame(n):
            t = lr.time.gmtime(epoch + n)
            return bytes([12, 1, t.tm_year - 2000, t.tm_mon, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec,
                          0, 1, 2, 3]).hex()
        alarms = [{"seq": 100 + k, "frame": frame(5 + k)} for k in range(4)]   # one run
        alarms += [{"seq": 104, "frame": frame(20)}, {"seq": 106, "frame": frame(21)}]  # gaps
        alarms += [{"seq": 107, "frame": "0a01"}]                                 # too short
        q = lr.reduce_queue(lr.json.dumps({"waiting": 7, "alarms": alarms}), epoch)
        self.assertEqual(q["runs"], [[100, 5, 4], [104, 20, 1], [106, 21, 1], [107, None, 1]])
        self.assertEqual(q["waiting"], 7)
        self.assertIn("unparsed", lr.reduce_queue("not json", epoch))


if __name__ == "__main__":
    unittest.main()
