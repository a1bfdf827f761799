#!/usr/bin/env python3
"""A MIDI file imported as a score against the file played: both rendered
by kvor through the same bank, the level of every second compared (dB,
both sides together, seconds where either is above -60 dB of full scale)
and every note's onset (the frame of its note-on in the trace, notes
matched by key in time order), and the frame where the score's render
starts each tempo against the file's exact time of the tempo change.

The songs: MIDI files given on the command line, or, without them, ones
made here: the examples exported by kvor -M, a humanized piece with a
ritardando, pedal, bends and drums, and a tune written by abc2midi (when
it is installed).

Usage: import.py KVOR BANK [WORKDIR] [song.mid ...]
"""
import math
import os
import re
import struct
import subprocess
import sys
import tempfile
import wave

HUMAN = r"""T 100 M 4/4 { seed 3 } { humanize 12ms 0.08 }
{ midi_program 0 } { pedal down } ( z8 c e g c' e' c' g e | ) * 4 { pedal up }
{ rit 70 1*2 } ( z8/3 c d e f g a b c' b a g f | ) * 2 < z1 c ; e ; g > |
\
{ midi_program 33 } { humanize 8ms 0.05 } o 3
( z4 c g, a, e, | { bend 0.3 } f, c { bend 0 } f, g, | ) * 4 z1 c |
\
{ midi_program 48 } { track_volume 0.7 } { expression 0.5 } z1 < e ; g >
{ expression 0.9 } < f ; a > { pan -0.6 } < g ; b > < e ; c' > ( z1 < c ; e ; g > ) * 4 < c ; e ; g > |
\
{ midi_channel 10 } { drums } { humanize 5ms 0.1 }
( z8 < bd ; hh > hh < sn ; hh > hh < bd ; hh > bd < sn ; oh > hh | ) * 8 cr1 |
"""

ABC = """X:1
T:Import check
M:6/8
L:1/8
Q:1/4=120
K:D
|:A|d2f a2f|g2e c2A|d2f a2f|gec d2:|
|:e|f2a afd|g2b bge|f2a afd|gec d2:|
"""


def levels(path):
    w = wave.open(path)
    n, ch, rate = w.getnframes(), w.getnchannels(), w.getframerate()
    data = struct.unpack("<%dh" % (n * ch), w.readframes(n))
    out = []
    for s in range(0, n - rate + 1, rate):
        e = sum(x * x for x in data[s * ch:(s + rate) * ch]) / (rate * ch)
        out.append(10 * math.log10(e / 32768.0 ** 2 + 1e-12))
    return out, n


def onsets(kvor, args):
    out = subprocess.run([kvor, "-T", "-D0"] + args, capture_output=True, text=True).stdout
    at, notes = 0, []
    for line in out.splitlines():
        m = re.match(r"FRM:\s+(\d+)", line)
        if m:
            at = int(m.group(1))
        m = re.search(r"NOTE---\s+TRK:\s*\d+\s+ID:\s*\d+\s+VAL:\s*(\d+)\s+NOTE:", line)
        if m:
            notes.append((int(m.group(1)), at))
    return sorted(notes)


def vlq(data, at):
    n = 0
    while True:
        b = data[at]
        at += 1
        n = n << 7 | (b & 0x7F)
        if b < 0x80:
            return n, at


def tempo_map(path):
    """The file's tempo map as the reader makes it: (tick, microseconds a
    quarter, ms), from tick 0, the last change of a tick the one that
    holds; None for an SMPTE division."""
    data = open(path, "rb").read()
    division = struct.unpack(">h", data[12:14])[0]
    if division <= 0:
        return None
    changes, at, order = [], 8 + struct.unpack(">I", data[4:8])[0], 0
    while at + 8 <= len(data):
        size = struct.unpack(">I", data[at + 4:at + 8])[0]
        body, at = data[at + 8:at + 8 + size], at + 8 + size
        if data[at - size - 8:at - size - 4] != b"MTrk":
            continue
        p, tick, status = 0, 0, 0
        while p < len(body):
            delta, p = vlq(body, p)
            tick += delta
            if body[p] >= 0x80:
                status = body[p]
                p += 1
            if status == 0xFF:
                kind = body[p]
                length, p = vlq(body, p + 1)
                if kind == 0x51 and length >= 3:
                    changes.append((tick, order, body[p] << 16 | body[p + 1] << 8 | body[p + 2]))
                    order += 1
                if kind == 0x2F:
                    break
                p += length
            elif status in (0xF0, 0xF7):
                length, p = vlq(body, p)
                p += length
            else:
                p += 1 if status & 0xF0 in (0xC0, 0xD0) else 2
    changes.sort()
    out = [(0, 500000, 0.0)]
    for tick, _, uspq in changes:
        t0, u0, ms0 = out[-1]
        if tick == t0:
            out[-1] = (t0, uspq, ms0)
        else:
            out.append((tick, uspq, ms0 + (tick - t0) * u0 / 1000.0 / division))
    return out


def tempo_starts(kvor, kvs):
    """The frames where the score's render starts its tempos."""
    out = subprocess.run([kvor, "-T", "-D0", kvs], capture_output=True, text=True).stdout
    out = out[out.find("SOFTWARE SYNTHESIZER"):]
    at, frames = 0, []
    for line in out.splitlines():
        m = re.match(r"FRM:\s+(\d+)", line)
        if m:
            at = int(m.group(1))
        if re.search(r"TEMPO--\s+TRK:\s*-1\b", line):
            frames.append(at)
    return frames


def compare(kvor, bank, mid, work):
    name = os.path.splitext(os.path.basename(mid))[0]
    kvs = os.path.join(work, name + "-imported.kvs")
    subprocess.run([kvor, "--import", "--bank", bank, "-o", kvs, mid], check=True)
    played, imported = os.path.join(work, name + "-p.wav"), os.path.join(work, name + "-i.wav")
    subprocess.run([kvor, "-D0", "--bank", bank, "-d", "wav", "-o", played, mid], check=True)
    subprocess.run([kvor, "-D0", "-d", "wav", "-o", imported, kvs], check=True)
    (a, na), (b, nb) = levels(played), levels(imported)
    diff = max((abs(x - y) for x, y in zip(a, b) if x > -60 or y > -60), default=0.0)
    pa, pb = onsets(kvor, ["--bank", bank, mid]), onsets(kvor, [kvs])
    same = len(pa) == len(pb) and all(x[0] == y[0] for x, y in zip(pa, pb))
    onset = max((abs(x[1] - y[1]) for x, y in zip(pa, pb)), default=0) * 1000.0 / 44100 if same else float("nan")
    tempos, starts = tempo_map(mid), tempo_starts(kvor, kvs)
    if tempos is not None and len(tempos) == len(starts):
        drift = "%d tempo%s, largest start off %.3f ms" % (
            len(tempos), "" if len(tempos) == 1 else "s",
            max(abs(f - ms * 44.1) for f, (_, _, ms) in zip(starts, tempos)) / 44.1)
    else:
        drift = "tempos not compared"
    print("%-14s %6d notes %s  largest per-second difference %.3f dB  largest onset difference %.3f ms  "
          "%s  length %.2f s / %.2f s  score %d bytes"
          % (name, len(pa), "" if same else "(NOT THE SAME NOTES)", diff, onset, drift, na / 44100.0, nb / 44100.0,
             os.path.getsize(kvs)))


def main():
    if len(sys.argv) < 3:
        print(__doc__)
        return 2
    kvor, bank = sys.argv[1], sys.argv[2]
    work = sys.argv[3] if len(sys.argv) > 3 else tempfile.mkdtemp(prefix="kvor-import-")
    songs = sys.argv[4:]
    if not songs:
        top = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")
        examples = os.path.join(top, "examples")
        for e in sorted(os.listdir(examples)):
            if e.endswith(".kvs"):
                mid = os.path.join(work, e[:-4] + ".mid")
                subprocess.run([kvor, "-D0", "-L", os.path.dirname(bank), "-M", "-o", mid,
                                os.path.join(examples, e)], check=True)
                songs.append(mid)
        with open(os.path.join(work, "human.kvs"), "w") as f:
            f.write(HUMAN)
        subprocess.run([kvor, "-D0", "-M", "-o", os.path.join(work, "human.mid"), os.path.join(work, "human.kvs")],
                       check=True)
        songs.append(os.path.join(work, "human.mid"))
        with open(os.path.join(work, "tune.abc"), "w") as f:
            f.write(ABC)
        if subprocess.run(["abc2midi", os.path.join(work, "tune.abc"), "-o", os.path.join(work, "abc.mid")],
                          capture_output=True).returncode == 0:
            songs.append(os.path.join(work, "abc.mid"))
    for mid in songs:
        compare(kvor, bank, mid, work)
    return 0


if __name__ == "__main__":
    sys.exit(main())
