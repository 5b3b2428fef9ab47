#!/usr/bin/env python3
"""Writes the seed corpus of the guest boundary fuzz target (tests/fuzz/corpus).

Each seed is a hand-written sequence of steps in the input format that
guest_boundary_fuzz.cpp reads: a 4-byte seed for the registers the library
must not touch, then steps. Run it again after changing the format:
    python3 tests/fuzz/make_seeds.py
"""
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))

(SET_INTENSITY, SET_TRIGGER, SET_LIGHTBAR, RUMBLE, COMMIT, IS_CONNECTED, HAPTICS_ENABLE,
 HAPTICS_AVAILABLE, HAPTIC, HAPTIC_LOOP, SPEAKER_CONFIG, SPEAKER_AVAILABLE, SPEAKER_PUSH,
 MIXER, WORLD, TICK, MEMORY, COMMITS) = range(18)

MASK64 = (1 << 64) - 1

# The same table as `interesting` in guest_boundary_fuzz.cpp.
INTERESTING = [
    0, 1, 2, 3, 4, MASK64, 100, 101, 255, 256, 1000, 4096, 4097, 7999, 8000, 48000, 65535,
    70000, 0x7FFFFFFF, 0xFFFFFFFF80000000, 0x80000000, 0x9FFFC000, 0x9FFFC004, 0x9FFFBFFE,
    0xA0000000, 0x9FFFFFFC, 0x100000002, 0xFFFFFFFF00000001, 0x00000000FFFFFFFF, 21474837,
    44739243, 0x80000100,
]


def reg(value):
    """One register value in the shortest form that gives it exactly."""
    value &= MASK64
    if value in INTERESTING:
        return bytes([INTERESTING.index(value) << 2])
    for tag, top in ((1 | 4, 0xA0000000), (1 | 4 | 8, 0x9FFFC000)):
        if 0 <= top - value < 256:
            return bytes([tag, top - value])
    signed = value - (1 << 64) if value >> 63 else value
    if -128 <= signed < 128:
        return bytes([1]) + struct.pack("<b", signed)
    if -32768 <= signed < 32768:
        return bytes([2]) + struct.pack("<h", signed)
    return bytes([3]) + struct.pack("<Q", value)


def call(code, a0=0, a1=0, a2=0, a3=0, null_memory=False):
    return bytes([code | (0x80 if null_memory else 0)]) + b"".join(reg(v) for v in (a0, a1, a2, a3))


def mixer(length, calls=1):
    more = (calls - 1) << 6
    if length == 4096:
        return bytes([MIXER, 4 | more])
    if length == 4100:
        return bytes([MIXER, 5 | more])
    if length == 15:
        return bytes([MIXER, 6 | more])
    if 0 <= length < 256:
        return bytes([MIXER, 0 | more, length])
    if 0 <= length <= 8207:
        return bytes([MIXER, 2 | more]) + struct.pack("<H", length)
    return bytes([MIXER, 7 | more]) + struct.pack("<H", -length)


def world(what, how=0, *extra):
    return bytes([WORLD, what, how] + list(extra))


def tick(delta):
    if delta < 256:
        return bytes([TICK, 0, delta])
    if delta < 65536:
        return bytes([TICK, 1]) + struct.pack("<H", delta)
    return bytes([TICK, 2]) + struct.pack("<I", delta & 0xFFFFFFFF)


def tick_before_wrap(ms_left):
    return bytes([TICK, 3, ms_left])


def memory(offset, data):
    out = b""
    for at in range(0, len(data), 256):
        chunk = data[at:at + 256]
        out += bytes([MEMORY, 1]) + struct.pack("<I", offset + at) + bytes([len(chunk) - 1]) + chunk
    return out


def extremes(offset, length, kind):
    """Full-scale halfwords: kind 0 = 32767, 1 = -32768, 2 = -32767, 3 = 0."""
    return bytes([MEMORY, kind << 1]) + struct.pack("<I", offset) + bytes([length - 1])


def commits(n):
    return bytes([COMMITS, n - 1])


def stereo(frames):
    out = b""
    for k in range(frames):
        left = int(20000 * ((k % 50) / 25 - 1))
        right = -left
        out += struct.pack("<hh", right, left)  # the word swap: second sample first
    return out


SEEDS = {
    "stream_and_voices": struct.pack("<I", 1)
    + call(HAPTICS_ENABLE, 1)
    + call(COMMIT)
    + call(HAPTICS_AVAILABLE)
    + call(HAPTIC, 3, 200, 0x0164, 50)
    + call(HAPTIC, 1, 5000, 0x02FF, 10)
    + call(HAPTIC, 2, -3, 0x0150, 1000)
    + call(HAPTIC, 3, 120, 0x0100, 40)
    + mixer(4096, calls=2)
    + call(HAPTIC_LOOP, 0, 3, 150, 80)
    + call(HAPTIC_LOOP, 0x100000002, 1, 5000, 150)
    + call(HAPTIC_LOOP, 4, 3, 100, 100)
    + mixer(4100)
    + mixer(15)
    + mixer(0)
    + commits(130)
    + mixer(4096, calls=4)
    + call(HAPTIC_LOOP, 0, 3, 150, 0)
    + mixer(8192, calls=4),
    "speaker_feed": struct.pack("<I", 2)
    + call(SPEAKER_CONFIG, 1, 60, 0)
    + call(COMMIT)
    + call(SPEAKER_AVAILABLE)
    + memory(0x1000, stereo(64))
    + call(SPEAKER_PUSH, 0x80001000, 64, 32000)
    + call(SPEAKER_PUSH, 0x80001000, 64, 32000)
    + extremes(0x1FFFC000, 256, 0)
    + extremes(0x1FFFFF00, 256, 1)
    + call(SPEAKER_PUSH, 0x9FFFC000, 4096, 8000)
    + call(SPEAKER_PUSH, 0x9FFFC004, 4096, 48000)
    + call(SPEAKER_PUSH, 0x9FFFBFFE, 4096, 48000)
    + call(SPEAKER_PUSH, 0x9FFFFFFC, 1, 8000)
    + call(SPEAKER_PUSH, 0x9FFFFFFA, 1, 48000)
    + call(SPEAKER_PUSH, 0x9FFFBFFF, 4096, 48000)
    + extremes(0x1000000, 256, 0)
    + call(SPEAKER_PUSH, 0x807FC004, 4096, 48000)
    + call(SPEAKER_PUSH, 0x81000000, 64, 48000)
    + call(SPEAKER_PUSH, 0x80000100, 1, 48000)
    + call(SPEAKER_PUSH, 0x007FC000, 4096, 48000)
    + call(SPEAKER_PUSH, 0xFFFFF000, 4096, 48000)
    + mixer(8207)
    + mixer(4096, calls=4)
    + call(SPEAKER_CONFIG, 1, 250, 1)
    + call(COMMIT)
    + call(SPEAKER_PUSH, 0x80001000, 64, 0x7FFFFFFF)
    + call(SPEAKER_PUSH, 0x80001000, 4096, 8000)
    + mixer(100, calls=3)
    + call(SPEAKER_CONFIG, 0, -5, 0)
    + call(COMMIT),
    "effects": struct.pack("<I", 3)
    + call(RUMBLE, 30000, 0, 500)
    + call(SET_INTENSITY, 50)
    + call(SET_TRIGGER, 1, 1, 0x00C805)
    + call(SET_TRIGGER, 0, 2, 0x8040FF)
    + call(SET_TRIGGER, 0xFFFFFFFF00000001, 3, 0xFF8040FF)
    + call(SET_LIGHTBAR, 300, -20, 128, 1)
    + call(COMMIT)
    + call(IS_CONNECTED)
    + tick(100)
    + call(RUMBLE, 10000, 20000, 100)
    + call(COMMIT)
    + tick_before_wrap(50)
    + call(SET_INTENSITY, 100)
    + call(RUMBLE, 0x8000, 0x4000, 100)
    + call(COMMIT)
    + tick(200)
    + call(COMMIT)
    + call(SET_LIGHTBAR, 0, 0, 0, 0)
    + call(SET_INTENSITY, 0)
    + call(SET_TRIGGER, 1, 1, 0xFFFFFF)
    + call(RUMBLE, 65535, 65535, 1000)
    + call(COMMIT),
    "world_faults": struct.pack("<I", 4)
    + call(HAPTICS_ENABLE, 1)
    + call(SPEAKER_CONFIG, 1, 60, 0)
    + call(COMMIT)
    + world(0, 0)  # unplugged
    + call(IS_CONNECTED)
    + commits(70)
    + world(1, 1)  # back, opened by the host
    + commits(70)
    + world(4, 0)  # stream stopped
    + call(COMMIT)
    + call(HAPTIC, 3, 200, 0x0164, 50)
    + world(3, 1)  # two sends refused
    + call(SET_LIGHTBAR, 1, 2, 3, 1)
    + commits(3)
    + world(5, 0x0C, 1)  # the device now opens with two channels at 44100 Hz
    + commits(130)
    + world(9)
    + world(6, 1)  # audio not started, and starting it fails
    + commits(130)
    + world(6, 0)
    + commits(130)
    + world(7, 0x03, 0x00)  # a key press
    + world(8, 1)  # a null event
    + world(8, 2, 0)  # a controller removed
    + world(2, 0x0F)  # a second DualSense at index 1
    + world(0, 0)  # the first one goes
    + commits(2)
    + world(9)
    + commits(70),
    "hostile_registers": struct.pack("<I", 5)
    + b"".join(call(code, MASK64, MASK64, MASK64, MASK64, null_memory=(code != SPEAKER_PUSH))
               for code in range(13))
    + b"".join(call(code, 0xFFFFFFFF80000000, 0x7FFFFFFF, 0xFFFFFFFF80000000, 0x7FFFFFFF)
               for code in range(13))
    + b"".join(call(code, 0xDEADBEEF80000001, 0x0123456789ABCDEF, 0xFEDCBA9876543210,
                    0x8000000000000000) for code in range(13))
    + call(HAPTICS_ENABLE, 1)
    + call(COMMIT)
    + call(HAPTIC, 3, 1000, 0x0101, 44739243)
    + call(HAPTIC, 3, 10, 0x02FF, 0x7FFFFFFF)
    + call(HAPTIC_LOOP, 3, 3, 0x7FFFFFFF, 100)
    + call(RUMBLE, 21474837, 21474837, 0x7FFFFFFF)
    + mixer(8192, calls=4)
    + mixer(-1)
    + call(COMMIT),
}


def main():
    corpus = os.path.join(HERE, "corpus")
    os.makedirs(corpus, exist_ok=True)
    for name, data in SEEDS.items():
        with open(os.path.join(corpus, name), "wb") as out:
            out.write(data)


if __name__ == "__main__":
    main()
