"""Shared pieces of the field simulators: the EUC-KR codec built from the WHATWG index,
the 64-byte alarm frame, the form fields the agent should make of a frame, and a
table printer that keeps Korean text aligned in a terminal."""

import datetime
import os
import sys
import threading
import unicodedata

FRAME_SIZE = 64
NAME_SIZE = 24

_HERE = os.path.dirname(os.path.abspath(__file__))
DEFAULT_INDEX = os.path.normpath(os.path.join(_HERE, os.pardir, "third_party", "whatwg", "index-euc-kr.txt"))

_print_lock = threading.Lock()


def say(line, stream=None):
    """Prints one whole line at once; the simulators' threads share stdout."""
    with _print_lock:
        out = stream or sys.stdout
        out.write(line + "\n")
        out.flush()


def warn(line):
    say("warning: " + line, sys.stderr)


def stamp(when=None):
    when = when or datetime.datetime.now()
    return when.strftime("%H:%M:%S.") + f"{when.microsecond // 1000:03d}"


# ---------------------------------------------------------------- EUC-KR

class EucKr:
    """EUC-KR as the WHATWG Encoding Standard defines it, from its index file."""

    def __init__(self, index_path=DEFAULT_INDEX):
        self.decode_table = {}
        self.encode_table = {}
        with open(index_path, encoding="utf-8") as f:
            for line in f:
                if not line.strip() or line.startswith("#"):
                    continue
                parts = line.split()
                pointer, code_point = int(parts[0]), int(parts[1], 16)
                self.decode_table[pointer] = code_point
                # The standard's encoder takes the first pointer for a code point.
                self.encode_table.setdefault(code_point, pointer)

    def encode_char(self, ch):
        """Bytes of one character, or None when EUC-KR has no such character."""
        cp = ord(ch)
        if cp < 0x80:
            return bytes([cp])
        pointer = self.encode_table.get(cp)
        if pointer is None:
            return None
        return bytes([pointer // 190 + 0x81, pointer % 190 + 0x41])

    def encode_name(self, text, limit=NAME_SIZE, what="name"):
        """Encodes a zone or device name for a frame field.

        Returns (bytes, warnings). A character EUC-KR lacks becomes "?"; a name longer
        than the field is cut after the last whole character that fits."""
        out = bytearray()
        warnings = []
        for i, ch in enumerate(text):
            b = self.encode_char(ch)
            if b is None:
                warnings.append(f"{what} {text!r}: {ch!r} (U+{ord(ch):04X}) has no EUC-KR form, sent as '?'")
                b = b"?"
            if len(out) + len(b) > limit:
                warnings.append(f"{what} {text!r} is longer than {limit} bytes in EUC-KR; "
                                f"cut to {text[:i]!r} ({len(out)} bytes)")
                break
            out += b
        return bytes(out), warnings

    def decode(self, data):
        """The standard's decoder in replacement mode: never fails."""
        out = []
        i, n = 0, len(data)
        while i < n:
            b = data[i]
            if b < 0x80:
                out.append(chr(b))
                i += 1
                continue
            if b == 0x80 or b == 0xFF or i + 1 >= n:
                out.append("\uFFFD")
                i += 1
                continue
            trail = data[i + 1]
            cp = None
            if 0x41 <= trail <= 0xFE:
                cp = self.decode_table.get((b - 0x81) * 190 + (trail - 0x41))
            if cp is not None:
                out.append(chr(cp))
                i += 2
            else:
                out.append("\uFFFD")
                i += 1 if trail < 0x80 else 2
        return "".join(out)


# ---------------------------------------------------------------- frames

class Alarm:
    """One alarm as the receiver sends it. Names are already EUC-KR bytes."""

    def __init__(self, type_code, when, on, address, zone, device):
        self.type_code = type_code      # 0..255
        self.when = when                # six numbers: year (2000..2255), month, day, hour, minute, second
        self.on = on                    # the On byte: 1 is on, anything else off
        self.address = address          # seven numbers 0..255
        self.zone = zone                # bytes, at most 24
        self.device = device            # bytes, at most 24

    def frame(self):
        year, month, day, hour, minute, second = self.when
        head = bytes([FRAME_SIZE, self.type_code, year - 2000, month, day, hour, minute, second, self.on])
        data = head + bytes(self.address) + self.zone.ljust(NAME_SIZE, b"\0") + self.device.ljust(NAME_SIZE, b"\0")
        assert len(data) == FRAME_SIZE
        return data

    def date_time(self):
        return "%04d-%02d-%02d %02d:%02d:%02d" % tuple(self.when)

    def addr_text(self):
        return "%d%d-%d-%d%d%d-%d" % tuple(self.address)

    def to_record(self):
        return {
            "type": self.type_code, "on": self.on, "address": list(self.address), "dateTime": self.date_time(),
            "zone": self.zone.hex(), "device": self.device.hex(),
        }

    @classmethod
    def from_record(cls, rec):
        date, clock = rec["dateTime"].split(" ")
        when = [int(x) for x in date.split("-")] + [int(x) for x in clock.split(":")]
        return cls(rec["type"], when, rec["on"], rec["address"], bytes.fromhex(rec["zone"]), bytes.fromhex(rec["device"]))


def now_fields(when=None):
    when = when or datetime.datetime.now()
    return [when.year, when.month, when.day, when.hour, when.minute, when.second]


def status_text(on):
    return "동작" if on == 1 else "해제"


def expected_form(alarm, codec):
    """The form fields, phone number aside, the agent should post for `alarm`."""
    return {
        "type": str(6 if alarm.type_code == 1 else alarm.type_code),
        "dateTime": alarm.date_time(),
        "status": status_text(alarm.on),
        "addr": alarm.addr_text(),
        "zoneNm": codec.decode(alarm.zone.rstrip(b"\0")),
        "deviceNm": codec.decode(alarm.device.rstrip(b"\0")),
    }


# ---------------------------------------------------------------- tables

def text_width(text):
    """Terminal columns: Hangul and other wide characters take two."""
    width = 0
    for ch in text:
        if unicodedata.combining(ch):
            continue
        width += 2 if unicodedata.east_asian_width(ch) in ("W", "F") else 1
    return width


def pad(text, width):
    return text + " " * max(0, width - text_width(text))


def clip(text, width):
    """`text` cut to at most `width` columns, a "~" marking the cut. A wide character
    that would straddle the edge goes whole, so the cell never grows past `width`."""
    if text_width(text) <= width:
        return text
    out, used = "", 0
    for ch in text:
        w = 0 if unicodedata.combining(ch) else text_width(ch)
        if used + w > width - 1:
            break
        out += ch
        used += w
    return out + "~"


def format_row(cells, widths):
    return "  ".join(pad(str(c), w) for c, w in zip(cells, widths)).rstrip()


def format_fixed_row(cells, widths):
    """A row of a table printed as it grows: every cell but the last is clipped to its
    column, so names of any display width keep the columns after them aligned."""
    cells = [clip(str(c), w) for c, w in zip(cells[:-1], widths)] + [str(c) for c in cells[-1:]]
    return format_row(cells, widths)


def format_table(header, rows):
    widths = [text_width(h) for h in header]
    for row in rows:
        widths = [max(w, text_width(str(c))) for w, c in zip(widths, row)]
    lines = [format_row(header, widths), format_row(["-" * w for w in widths], widths)]
    lines += [format_row(row, widths) for row in rows]
    return "\n".join(lines)
