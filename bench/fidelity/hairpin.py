#!/usr/bin/env python3
"""A hairpin played by kvor and by FluidSynth, against the level that the
dynamics say: the level, every 50 ms, of a steady note at the velocity of
that moment (a straight line of velocity from the first dynamic to the
second), as FluidSynth plays such notes.

kvor plays the score's hairpin; FluidSynth plays a MIDI file written here
the way kvor says a hairpin is played: the notes at the velocity of the
louder end and CC11 moving the level (a step every 10 ms). Each curve is
compared after one global offset (kvor's output is louder than
FluidSynth's), over the span less its first 100 ms.

Usage: hairpin.py KVOR [WORKDIR]   (needs fluidsynth and TimGM6mb.sf2)
"""
import math
import os
import struct
import subprocess
import sys
import wave

BANK = "/usr/share/sounds/sf2/TimGM6mb.sf2"
PROGRAM = 19  # Church Organ: a steady, looped sound
KEY = 60
WINDOW = 0.05
DYN = {"p": 49, "pp": 33, "mf": 80, "f": 96, "ff": 112}


def vlq(n):
    b = [n & 0x7F]
    n >>= 7
    while n:
        b.insert(0, (n & 0x7F) | 0x80)
        n >>= 7
    return bytes(b)


def midi_file(events, path):
    """events: (seconds, bytes) at tempo 120, 480 ticks a quarter."""
    events = sorted(events, key=lambda e: e[0])
    track = b""
    last = 0
    for t, data in events:
        tick = int(round(t * 960))
        track += vlq(tick - last) + data
        last = tick
    track += b"\x00\xff\x2f\x00"
    with open(path, "wb") as f:
        f.write(b"MThd" + struct.pack(">IHHH", 6, 0, 1, 480))
        f.write(b"MTrk" + struct.pack(">I", len(track)) + track)


def levels(path):
    """dB of each 50 ms window (both channels)."""
    with wave.open(path) as w:
        ch, width, rate, n = w.getnchannels(), w.getsampwidth(), w.getframerate(), w.getnframes()
        raw = w.readframes(n)
    if width == 2:
        s = struct.unpack("<%dh" % (len(raw) // 2), raw)
        scale = 32768.0
    else:
        s = struct.unpack("<%df" % (len(raw) // 4), raw)
        scale = 1.0
    per = int(WINDOW * rate) * ch
    out = []
    for i in range(0, len(s) - per, per):
        acc = sum(x * x for x in s[i:i + per]) / per
        out.append(10 * math.log10(acc / scale / scale + 1e-20))
    return out


def fluid(mid, wav):
    subprocess.run(["fluidsynth", "-ni", "-q", "-R", "0", "-C", "0", "-r", "44100", "-F", wav, BANK, mid],
                   check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def kvor(exe, score, wav, work):
    path = os.path.join(work, "s.kvs")
    with open(path, "w") as f:
        f.write(score)
    subprocess.run([exe, "-D", "0", "-L", "/usr/share/sounds/sf2", "-d", "wav", "-o", wav, path], check=True)


def main():
    exe = sys.argv[1]
    work = sys.argv[2] if len(sys.argv) > 2 else "/tmp/kvor-hairpin"
    os.makedirs(work, exist_ok=True)

    # FluidSynth's level of steady notes by velocity: the dynamics' levels
    steady = {}
    for v in range(16, 128, 8):
        mid, wav = os.path.join(work, "v%d.mid" % v), os.path.join(work, "v%d.wav" % v)
        midi_file([(0, bytes([0xC0, PROGRAM])), (0, bytes([0x90, KEY, v])), (2.0, bytes([0x80, KEY, 0]))], mid)
        fluid(mid, wav)
        l = levels(wav)
        steady[v] = sum(l[10:30]) / 20

    def expected(v):
        keys = sorted(steady)
        for a, b in zip(keys, keys[1:]):
            if a <= v <= b:
                return steady[a] + (steady[b] - steady[a]) * (v - a) / (b - a)
        return steady[keys[-1]]

    cases = [
        ("p to ff over a held note (2 s)", "p", "ff", 1, "z1 c r2"),
        ("ff to pp over a held note (2 s)", "ff", "pp", 1, "z1 c r2"),
        ("p to f over eighths (2 s)", "p", "f", 1, "z8 c c c c c c c c r2"),
    ]
    print("| hairpin | kvor against the dynamics | FluidSynth (CC11) against the dynamics | kvor against FluidSynth |")
    print("|---|---|---|---|")
    for name, a, b, whole, notes in cases:
        va, vb = DYN[a], DYN[b]
        span = 2.0 * whole
        top = max(va, vb)
        score = '{ sf2_preset "TimGM6mb.sf2" 0 %d } s 1 o 5 { %s cresc %s %d } %s\n' % (PROGRAM, a, b, whole, notes)
        if vb < va:
            score = score.replace("cresc", "dim")
        kw = os.path.join(work, "k.wav")
        kvor(exe, score, kw, work)
        ev = [(0, bytes([0xC0, PROGRAM]))]
        for i in range(201):
            t = span * i / 200
            v = va + (vb - va) * i / 200
            ev.append((t, bytes([0xB0, 11, int(round(127 * v / top))])))
        eighth = "z8" in notes
        starts = [k * 0.25 for k in range(8)] if eighth else [0.0]
        hold = 0.25 if eighth else 2.0
        for s in starts:
            ev.append((s + 0.0001, bytes([0x90, KEY, top])))
            ev.append((s + hold, bytes([0x80, KEY, 0])))
        ev.append((span + 1.0, bytes([0xB0, 11, 127])))
        mid, fw = os.path.join(work, "h.mid"), os.path.join(work, "h.wav")
        midi_file(ev, mid)
        fluid(mid, fw)
        windows = []
        for i in range(2, int(span / WINDOW) - 1):
            t = (i + 0.5) * WINDOW
            if not (eighth and (t % 0.25) < 0.08):
                windows.append((i, expected(va + (vb - va) * t / span)))
        lk, lf = levels(kw), levels(fw)

        def deviation(a, b):
            off = sum(x - y for x, y in zip(a, b)) / len(a)
            return max(abs(x - y - off) for x, y in zip(a, b))

        want = [e for _, e in windows]
        k = [lk[i] for i, _ in windows]
        f = [lf[i] for i, _ in windows]
        print("| %s | %.2f dB | %.2f dB | %.2f dB |" % (name, deviation(k, want), deviation(f, want), deviation(k, f)))


if __name__ == "__main__":
    main()
