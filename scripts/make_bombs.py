#!/usr/bin/env python3
"""Writes the decompression bombs of the fuzz seeds: small zlib files whose data packet claims, or inflates to,
far more than they hold. Every reader must refuse them or take them without its memory growing with the claim.

    scripts/make_bombs.py fuzz/corpus/bombs
"""
import struct
import sys
import zlib
from pathlib import Path

MAGIC = b"\x89DPKT\r\n\x1a"


def header_param(version):
    sig = b"Vodezo Zizudud Qelvarion"
    maker = b"Pelqa"
    qv = bytes([len(sig)]) + sig.ljust(25, b"\0") + struct.pack("<id", version, 45532.5) + bytes([len(maker)]) + maker.ljust(80, b"\0")
    assert len(qv) == 119
    return struct.pack("<H", 2) + b"QV" + b"\0" + struct.pack("<HiI", 0x2011, 0, 119) + qv


def field(name, ftype):
    return struct.pack("<H", len(name)) + name + struct.pack("<HiiHI", ftype, 0, 0, 0, 0)


def packet(defs, params, records, count, crc=True):
    body = MAGIC + struct.pack("<HH", 1, 0) + struct.pack("<I", len(defs)) + b"".join(defs)
    body += struct.pack("<I", len(params)) + b"".join(params) + records + b"\xff" + struct.pack("<Q", count)
    return body + struct.pack("<I", zlib.crc32(body) if crc else 0)


def deflate(data):
    return zlib.compress(data, 9)


def main(folder):
    out = Path(folder)
    out.mkdir(parents=True, exist_ok=True)
    # 8 MiB of three-byte records (2.8 million records) in about 8 KB: each reader's memory must not follow.
    n = (8 << 20) // 3
    out.joinpath("tiny_records.QV3").write_bytes(
        deflate(packet([field(b"Flag", 5)], [header_param(3530)], b"\x00\x00\x01" * n, n)))
    # One text parameter claiming 4 GiB, then 1 MiB of it and the end of the data.
    claim = MAGIC + struct.pack("<HH", 1, 0) + struct.pack("<I", 1) + field(b"A", 3) + struct.pack("<I", 1)
    claim += struct.pack("<H", 1) + b"T" + b"\0" + struct.pack("<HI", 0x0100, 0xFFFFFFFF) + b"\0" * (1 << 20)
    out.joinpath("text_claims_4gib.QV3").write_bytes(deflate(claim))
    # A definition count of 10,000,000, and as many definitions as 1 MiB holds.
    defs = MAGIC + struct.pack("<HH", 1, 0) + struct.pack("<I", 10_000_000)
    defs += b"".join(field(b"F%07d" % i, 3) for i in range((1 << 20) // 25))
    out.joinpath("ten_million_fields.QV3").write_bytes(deflate(defs))
    # A parameter count of 4,000,000, and as many parameters as 1 MiB holds.
    params = MAGIC + struct.pack("<HH", 1, 0) + struct.pack("<I", 1) + field(b"A", 3) + struct.pack("<I", 4_000_000)
    params += b"".join(struct.pack("<H", 8) + b"P%07d" % i + b"\0" + struct.pack("<H", 1) for i in range((1 << 20) // 13))
    out.joinpath("four_million_params.QV3").write_bytes(deflate(params))


if __name__ == "__main__":
    main(sys.argv[1] if len(sys.argv) > 1 else "fuzz/corpus/bombs")
