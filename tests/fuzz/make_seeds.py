#!/usr/bin/env python3
# SPDX-License-Identifier: ISC
"""Writes the fuzzers' seed corpora from the example spool and test fixtures.

Run from anywhere: python3 tests/fuzz/make_seeds.py. The corpora are
committed; rerun this after changing the example spool.
"""
import pathlib
import struct

here = pathlib.Path(__file__).resolve().parent
spool = here.parent.parent / "examples" / "spool"

fixtures = [
    b"U x\nC rmail jsmith\n",
    b"C rmail jsmith\n",
    b"U x\r\nC rmail JSMITH\r\n",
    b"U x\n\x1a\nC rmail jsmith\n",
    b"U x\n\0\nC rmail jsmith\n",
    b"a" * 16113 + b"\nC rmail jsmith",
    b"From: mary\r\nSubject: hi\r\n\r\nbody\r\n",
    b"A: 1\n\rjunk\nB: 2\n",
    b"A: " + b"L" * 16383 + b"\nB: 2\n\nbody\n",
    b"x" * 16383 + b"\r\nz",
]
examples = sorted(spool.iterdir())


def put(corpus, name, data):
    d = here / "corpus" / corpus
    d.mkdir(parents=True, exist_ok=True)
    (d / name).write_bytes(data)


for i, data in enumerate([p.read_bytes() for p in examples] + fixtures):
    put("text_stream", f"seed{i:02}-block", bytes([0x20, 7]) + data)
    put("text_stream", f"seed{i:02}-line", bytes([0x21, 3]) + data)
for i, data in enumerate([p.read_bytes() for p in examples if p.suffix == ".X"] + fixtures[:6]):
    for account in (b"jsmith", b"mail", b"", b"KWONG"):
        put("select", f"seed{i:02}-{account.decode() or 'empty'}", bytes([len(account)]) + account + data)


def run_seed(files, account=0, prior=0):
    out = bytes([account, prior])
    for data in files:
        out += struct.pack("<H", 0xFFFF) if data is None else struct.pack("<H", len(data)) + data
    return out


pairs = [(spool / f"A000{i}.X").read_bytes() for i in range(1, 5)]
datas = [(spool / f"A000{i}.D").read_bytes() for i in range(1, 5)]
put("run", "example", run_seed([pairs[0], datas[0], pairs[1], datas[1], pairs[2], datas[2]]))
put("run", "missing-data", run_seed([pairs[0], None, pairs[2], datas[2], None, None]))
put("run", "taken-targets", run_seed([pairs[0], datas[0], pairs[2], datas[2], pairs[0], datas[3]], 0, 15))
put("run", "fixtures", run_seed([fixtures[0], fixtures[6], fixtures[3], fixtures[7], fixtures[5], fixtures[8]], 1))
