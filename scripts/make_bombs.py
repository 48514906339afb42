#!/usr/bin/env python3
"""Writes the decompression bombs of the fuzz seeds: small zlib files whose data packet claims, or inflates to,
far more than they hold. Every reader must refuse them or take them without its memory growing with the claim.

    scripts/make_bombs.py fuzz/corpus/bombs
    scripts/make_bombs.py --text-4gib FILE        one text parameter of 4 GiB - 1 zero bytes (about 4 MB)
    scripts/make_bombs.py --blob SIZE FILE        a plain file, one record with a blob of SIZE bytes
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


def write_text_4gib(path):
    """One field, one text parameter of declared length 4,294,967,295 followed by that many zero bytes and no
    trailer, as one zlib stream written in pieces: the file stays small and so does this script's memory."""
    head = MAGIC + struct.pack("<HH", 1, 0) + struct.pack("<I", 1) + field(b"A", 3) + struct.pack("<I", 1)
    head += struct.pack("<H", 1) + b"T" + b"\0" + struct.pack("<HI", 0x0100, 0xFFFFFFFF)
    z = zlib.compressobj(9, zlib.DEFLATED, 15, 8)
    zeros = b"\0" * (64 << 20)
    left = 0xFFFFFFFF
    with open(path, "wb") as f:
        f.write(z.compress(head))
        while left:
            n = min(left, len(zeros))
            f.write(z.compress(zeros[:n]))
            left -= n
        f.write(z.flush())


def write_blob(path, size, version=3530):
    """A valid plain data file: fields ID (integer) and Data (blob), the header of the given version, one record
    whose blob holds size bytes. Written in pieces, checksum included."""
    head = MAGIC + struct.pack("<HH", 1, 0) + struct.pack("<I", 2) + field(b"ID", 3) + field(b"Data", 15)
    head += struct.pack("<I", 1) + header_param(version)
    head += b"\0\0" + struct.pack("<i", 1) + struct.pack("<I", size)
    piece = bytes(range(256)) * (1 << 14)  # 4 MiB
    crc = zlib.crc32(head)
    with open(path, "wb") as f:
        f.write(head)
        left = size
        while left:
            n = min(left, len(piece))
            f.write(piece[:n])
            crc = zlib.crc32(piece[:n], crc)
            left -= n
        tail = b"\xff" + struct.pack("<Q", 1)
        crc = zlib.crc32(tail, crc)
        f.write(tail + struct.pack("<I", crc))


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
    if len(sys.argv) == 3 and sys.argv[1] == "--text-4gib":
        write_text_4gib(sys.argv[2])
    elif len(sys.argv) == 4 and sys.argv[1] == "--blob":
        write_blob(sys.argv[3], int(sys.argv[2]))
    else:
        main(sys.argv[1] if len(sys.argv) > 1 else "fuzz/corpus/bombs")
