#!/usr/bin/env python3
"""Writes a deterministic General MIDI song of 16 channels to stdout, for
measuring kvor's speed and memory on MIDI files against the peers:

    python3 bench/gen_midi.py [seconds] > song.mid

Format 1 at 480 ticks a quarter, 120 a minute, one track per channel:
fifteen programs spread over the General MIDI families (each with its
volume and pan), an expression swell every bar on every channel, the
sustain pedal on two channels, bends up and back every half note on two
others, and hi-hat, kick and snare on channel 10 (the drums)."""

import struct
import sys

TPQ = 480
SECONDS = int(sys.argv[1]) if len(sys.argv) > 1 else 32
BARS = SECONDS // 2  # 120 a minute, 4/4: two seconds a bar
PROGRAMS = [0, 4, 11, 19, 24, 32, 40, 48, 52, 56, 61, 65, 73, 80, 88]


def vlq(n):
    out = [n & 0x7F]
    n >>= 7
    while n:
        out.append(0x80 | (n & 0x7F))
        n >>= 7
    return bytes(reversed(out))


def track(events):
    """events: (tick, bytes) in any order; returns an MTrk chunk."""
    events.sort(key=lambda e: (e[0], e[2]))
    data = b""
    now = 0
    for tick, msg, _ in events:
        data += vlq(tick - now) + msg
        now = tick
    data += vlq(0) + b"\xff\x2f\x00"
    return b"MTrk" + struct.pack(">I", len(data)) + data


seed = 12345


def rnd(n):
    global seed
    seed = (seed * 1103515245 + 12345) % 2147483648
    return (seed >> 16) % n


tracks = []
tempo = [(0, b"\xff\x51\x03\x07\xa1\x20", 0), (0, b"\xff\x58\x04\x04\x02\x18\x08", 0)]
tracks.append(track(tempo))

bar = 4 * TPQ
for ch in range(16):
    ev = []
    if ch == 9:
        for b in range(BARS):
            for e in range(8):
                t = b * bar + e * TPQ // 2
                ev.append((t, bytes([0x99, 42, 70]), 1))
                ev.append((t + 100, bytes([0x89, 42, 0]), 0))
                if e % 4 == 0:
                    ev.append((t, bytes([0x99, 36, 110]), 1))
                    ev.append((t + 200, bytes([0x89, 36, 0]), 0))
                if e % 4 == 2:
                    ev.append((t, bytes([0x99, 38, 100]), 1))
                    ev.append((t + 200, bytes([0x89, 38, 0]), 0))
        tracks.append(track(ev))
        continue
    prog = PROGRAMS[ch if ch < 9 else ch - 1]
    ev.append((0, bytes([0xC0 | ch, prog]), 0))
    ev.append((0, bytes([0xB0 | ch, 7, 70 + (ch * 7) % 50]), 0))
    ev.append((0, bytes([0xB0 | ch, 10, (ch * 37) % 128]), 0))
    base = 36 + (ch * 5) % 36
    for b in range(BARS):
        t0 = b * bar
        # the expression swells over the bar
        for k in range(16):
            ev.append((t0 + k * bar // 16, bytes([0xB0 | ch, 11, 60 + 4 * k if k < 8 else 124 - 4 * (k - 8)]), 0))
        if ch in (0, 5):
            ev.append((t0, bytes([0xB0 | ch, 64, 127]), 0))
            ev.append((t0 + bar - 60, bytes([0xB0 | ch, 64, 0]), 0))
        if ch in (3, 12):
            for h in range(2):
                th = t0 + h * 2 * TPQ
                for k in range(8):
                    v = 8192 + (k * 512 if k < 4 else (8 - k) * 512)
                    ev.append((th + k * TPQ // 4, bytes([0xE0 | ch, v & 0x7F, v >> 7]), 0))
        for n in range(4):
            t = t0 + n * TPQ
            key = base + rnd(24)
            vel = 50 + rnd(70)
            ln = TPQ * (1 + rnd(2)) - 40
            ev.append((t, bytes([0x90 | ch, key, vel]), 1))
            ev.append((t + ln, bytes([0x80 | ch, key, 0]), 0))
            if n % 2 == 0 and ch % 3 == 0:
                ev.append((t, bytes([0x90 | ch, key + 4, vel]), 1))
                ev.append((t + ln, bytes([0x80 | ch, key + 4, 0]), 0))
    tracks.append(track(ev))

head = b"MThd" + struct.pack(">IHHH", 6, 1, len(tracks), TPQ)
sys.stdout.buffer.write(head + b"".join(tracks))
