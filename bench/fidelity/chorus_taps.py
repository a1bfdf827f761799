#!/usr/bin/env python3
"""The chorus's taps over time, kvor's and FluidSynth's, from a train of
clicks sent to the chorus alone.

The bank is kvor_fxfidelity's kvor-chorus-click.sf2 (one full-scale frame
whose zone sends 100 % to the chorus and nothing to the reverb), played
by a MIDI file written here: a click every 50 ms for 12 s. FluidSynth
renders it with the chorus (-R 0) and without (-R 0 -C 0), the wet part
being the difference; kvor renders its mix and effects stems (--stems),
with and without the units (--dry) on FluidSynth's clock. Each click's
wet part is matched against the dry click's own shape, and the three
strongest answers give each tap's delay and its levels on both sides (in
units of the dry click). The taps are told apart by their sides' signs
(left with the right in opposition, the other way round, both alike) and
each one's delay over time is fitted by a sine: rate, centre, swing, the
turn it stands at when the song starts and where its shortest delay
falls.

Usage: chorus_taps.py KVOR CHORUS_CLICK_SF2 [WORKDIR]   (needs fluidsynth)
"""
import math
import os
import re
import struct
import subprocess
import sys

RATE = 44100
ANSWER = 400  # frames of a click's answer read: more than the longest tap


def vlq(n):
    b = [n & 0x7F]
    n >>= 7
    while n:
        b.append(0x80 | (n & 0x7F))
        n >>= 7
    return bytes(reversed(b))


def click_train(path, clicks=240, step=48):
    """Key 60 every `step` ticks (960 ticks a second), each note 20 ticks long."""
    ev = vlq(0) + b"\xff\x51\x03" + (500000).to_bytes(3, "big")
    ev += vlq(0) + b"\xb0\x07\x7f" + vlq(0) + b"\xb0\x5b\x00" + vlq(0) + b"\xb0\x5d\x7f"
    for k in range(clicks):
        ev += vlq(step - 20 if k else 96) + b"\x90\x3c\x7f" + vlq(20) + b"\x80\x3c\x00"
    ev += vlq(960) + b"\xff\x2f\x00"
    with open(path, "wb") as f:
        f.write(b"MThd" + struct.pack(">IHHH", 6, 0, 1, 480) + b"MTrk" + struct.pack(">I", len(ev)) + ev)


def read_wav(path):
    import array
    d = open(path, "rb").read()
    i, fmt, data = 12, None, None
    while i < len(d):
        cid, sz = d[i:i + 4], struct.unpack("<I", d[i + 4:i + 8])[0]
        if cid == b"fmt ":
            fmt = struct.unpack("<HHIIHH", d[i + 8:i + 24])
        if cid == b"data":
            data = d[i + 8:i + 8 + sz]
        i += 8 + sz + (sz & 1)
    tag, ch, _, _, _, bits = fmt
    if bits == 32 and tag in (3, 0xFFFE):
        a = list(array.array("f", data))
    elif bits == 16:
        a = [x / 32768 for x in array.array("h", data)]
    else:
        raise SystemExit("%s: unexpected format %r" % (path, fmt))
    return [a[c::ch] for c in range(ch)]


def taps(wet, dry, wet_is_return):
    """(time read, delay ms, left, right) of the three strongest answers of every click."""
    (wl, wr), (dl, _) = wet, dry
    n = min(len(wl), len(dl))
    el = wl if wet_is_return else [wl[i] - dl[i] for i in range(n)]
    er = wr if wet_is_return else [wr[i] - dry[1][i] for i in range(n)]
    top = max(map(abs, dl))
    clicks = [i for i in range(1, n - 1) if abs(dl[i]) > 0.5 * top and abs(dl[i]) >= abs(dl[i - 1]) and abs(dl[i]) > abs(dl[i + 1])]
    out = []
    for c in clicks:
        if c + ANSWER + 30 >= n:
            break
        shape = dl[c - 4:c + 24]
        e = sum(x * x for x in shape)
        cl = [sum(shape[k] * el[c - 4 + j + k] for k in range(len(shape))) / e for j in range(ANSWER)]
        cr = [sum(shape[k] * er[c - 4 + j + k] for k in range(len(shape))) / e for j in range(ANSWER)]
        mag = [cl[j] ** 2 + cr[j] ** 2 for j in range(ANSWER)]
        peaks = []
        for j in sorted(range(1, ANSWER - 1), key=lambda j: -mag[j]):
            if mag[j] >= mag[j - 1] and mag[j] >= mag[j + 1] and all(abs(j - p) > 6 for p in peaks):
                peaks.append(j)
            if len(peaks) == 3:
                break
        for j in peaks:
            a, b, cc = mag[j - 1], mag[j], mag[j + 1]
            den = a - 2 * b + cc
            d = j + (0.5 * (a - cc) / den if den else 0.0)
            out.append(((c + d) / RATE, d / RATE * 1000.0, cl[j], cr[j]))
    return out


def fit(points):
    """delay = centre + swing sin(2 pi (hz t + turn)), least squares over a grid of rates."""
    best = None
    for k in range(-100, 101):
        hz = 0.3 + 0.0005 * k
        A = [[0.0] * 4 for _ in range(3)]
        for t, d in points:
            x = (math.sin(2 * math.pi * hz * t), math.cos(2 * math.pi * hz * t), 1.0)
            for i in range(3):
                A[i][3] += x[i] * d
                for j in range(3):
                    A[i][j] += x[i] * x[j]
        for i in range(3):
            for r in range(3):
                if r != i:
                    f = A[r][i] / A[i][i]
                    A[r] = [A[r][j] - f * A[i][j] for j in range(4)]
        s, c, m = (A[i][3] / A[i][i] for i in range(3))
        res = sum((d - m - s * math.sin(2 * math.pi * hz * t) - c * math.cos(2 * math.pi * hz * t)) ** 2 for t, d in points)
        rms = math.sqrt(res / len(points))
        if best is None or rms < best[0]:
            best = (rms, hz, m, math.hypot(s, c), (math.atan2(c, s) / (2 * math.pi)) % 1.0)
    return best


def report(name, found):
    kinds = {"left, right opposed": lambda l, r: l > 0 and r < 0 and abs(r) < 1.5 * l,
             "right, left opposed": lambda l, r: r > 0 and l < 0 and abs(l) < 1.5 * r,
             "both sides alike": lambda l, r: l > 0 and r > 0 and 0.8 < r / l < 1.25}
    print("%s:" % name)
    for kind, is_it in kinds.items():
        mine = [(t, d, l, r) for t, d, l, r in found if is_it(l, r)]
        if len(mine) < 20:
            print("  %-20s  %d taps" % (kind, len(mine)))
            continue
        rms, hz, centre, swing, turn = fit([(t, d) for t, d, _, _ in mine])
        # the taps that fit (not the crossings of two) fitted again
        kept = [(t, d) for t, d, _, _ in mine if abs(d - centre - swing * math.sin(2 * math.pi * (hz * t + turn))) < 0.1]
        rms, hz, centre, swing, turn = fit(kept)
        shortest = ((0.75 - turn) % 1.0) / hz
        ls = sorted(l for _, _, l, _ in mine)
        rs = sorted(r for _, _, _, r in mine)
        print("  %-20s  %3d taps  %.4f Hz  %.3f to %.3f ms  turn %.3f  shortest at %.3f s (then every %.3f s)  rms %.3f ms  "
              "left %+.2f right %+.2f (medians)" % (kind, len(kept), hz, centre - swing, centre + swing, turn, shortest,
                                                   1 / hz, rms, ls[len(ls) // 2], rs[len(rs) // 2]))


def main():
    if len(sys.argv) < 3:
        raise SystemExit(__doc__)
    kvor, bank = sys.argv[1], sys.argv[2]
    work = sys.argv[3] if len(sys.argv) > 3 else "build/chorus-taps"
    os.makedirs(work, exist_ok=True)
    mid = os.path.join(work, "clicks.mid")
    click_train(mid)
    fs = ["fluidsynth", "-ni", "-q", "-r", str(RATE), "-O", "float", "-R", "0"]
    w = lambda n: os.path.join(work, n)
    subprocess.run(fs + ["-F", w("fs-wet.wav"), bank, mid], check=True, stdout=subprocess.DEVNULL)
    subprocess.run(fs + ["-C", "0", "-F", w("fs-dry.wav"), bank, mid], check=True, stdout=subprocess.DEVNULL)
    for stems, extra in (("kvor-wet", []), ("kvor-dry", ["--dry"])):
        subprocess.run([kvor, "-D", "0", "--bank", bank, "--fluidsynth-clock", "--stems", w(stems), "-d", "wav", "-o",
                        w(stems + ".wav")] + extra + [mid], check=True, stdout=subprocess.DEVNULL)
    report("FluidSynth", taps(read_wav(w("fs-wet.wav")), read_wav(w("fs-dry.wav")), False))
    report("kvor", taps(read_wav(w("kvor-wet/effects.wav")), read_wav(w("kvor-dry/mix.wav")), True))


if __name__ == "__main__":
    main()
