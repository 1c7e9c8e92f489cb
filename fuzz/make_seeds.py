#!/usr/bin/env python3
"""Writes the seed corpus: the end-to-end scripts, each with the machine it runs on.

Layout of a case: see program_harness.h. Run from anywhere; writes fuzz/corpus/."""
import os

HERE = os.path.dirname(os.path.abspath(__file__))


def case(cylinders=0x80, heads=7, defects=(), misbehaviour=(0, 0, 0, 75, 0), keys=(),
         prompt_stop=0xFF, console=b""):
    out = bytearray([cylinders, heads, len(defects)])
    for cylinder, head, kind in defects:
        out += bytes([cylinder, head, kind])
    kind, command, extra, stale = misbehaviour[0], misbehaviour[1], misbehaviour[3], misbehaviour[4]
    out += bytes([kind, command & 0xFF, command >> 8, extra, stale])
    out += bytes([len(keys)])
    for poll, key in keys:
        out += bytes([poll & 0xFF, poll >> 8, key])
    out += bytes([prompt_stop])
    return bytes(out) + console


def edit(*values):
    """Unit question, parameter question yes, then the nine editor answers."""
    answers = list(values) + [""] * (9 - len(values))
    return b"\ny\n" + b"".join(a.encode() + b"\n" for a in answers)


SEEDS = {
    "default-one-partition": case(console=b"\n\n\n\n\nDATA\n\n"),
    "default-three-partitions": case(console=b"\n\n\n\n100\nFIRST\n100\nSECOND\n\nTHIRD\n\n"),
    "default-no-partitions": case(console=b"\n\n\nn\nONLY\n\n"),
    "decline-and-next": case(heads=0x47, console=b"n\ny\nn\n\n"),
    "small-edited": case(cylinders=20, heads=1,
                         console=edit("", "", "", "", "", "", "", "2", "20") + b"\n\nA\n\n"),
    "small-256": case(cylinders=12, heads=0x81,
                      console=edit("", "", "1", "", "", "", "", "2", "12") + b"\n\nS\n\n"),
    "defect-306x4": case(cylinders=0x80, heads=3, defects=[(10, 2, 0)],
                         console=edit("", "", "", "", "", "", "", "4") + b"\nn\nBAD\n\n"),
    "defect-small-write": case(cylinders=20, heads=1, defects=[(5, 1, 2), (7, 0, 1)],
                               console=edit("", "", "", "", "", "", "", "2", "20") + b"\n\nA\n\n"),
    "stale-status": case(cylinders=20, heads=1, misbehaviour=(4, 3, 0, 75, 0),
                         console=edit("", "", "", "", "", "", "", "2", "20") + b"\n\nA\n\n"),
    "never-request": case(cylinders=20, heads=1, misbehaviour=(1, 2, 0, 75, 0),
                          keys=[(300, 3)],
                          console=edit("", "", "", "", "", "", "", "2", "20") + b"\n\nA\n\n"),
    "extra-data": case(cylinders=20, heads=1, misbehaviour=(3, 3, 0, 75, 0),
                       console=edit("", "", "", "", "", "", "", "2", "20") + b"\n\nA\n\n"),
    "fail-command": case(cylinders=20, heads=1, misbehaviour=(5, 4, 0, 75, 0),
                         console=edit("", "", "", "", "", "", "", "2", "20") + b"\n\nA\n\n"),
    "seventh-byte": case(cylinders=20, heads=1, misbehaviour=(2, 1, 0, 75, 0),
                         console=edit("", "", "", "", "", "", "", "2", "20") + b"\n\nA\n\n"),
    "ctrl-s-then-key": case(cylinders=20, heads=1, keys=[(0, 0x13), (0, ord("a"))],
                            console=edit("", "", "", "", "", "", "", "2", "20") + b"\n\nA\n\n"),
    "ctrl-c-in-format": case(cylinders=20, heads=1, keys=[(10, 3)],
                             console=edit("", "", "", "", "", "", "", "2", "20") + b"\n"),
    "ctrl-c-at-prompt": case(cylinders=20, heads=1, prompt_stop=1,
                             console=b"n\ny\nn\ny\nn\ny\n"),
    "odd-bytes": case(cylinders=20, heads=1,
                      console=b"\x00\r\n\xff y\r\n" + b" " * 300 + b"\n\t\n\x1b[2J\n"),
}

if __name__ == "__main__":
    corpus = os.path.join(HERE, "corpus")
    os.makedirs(corpus, exist_ok=True)
    for name, data in SEEDS.items():
        with open(os.path.join(corpus, name), "wb") as out:
            out.write(data)
