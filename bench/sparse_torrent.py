#!/usr/bin/env python3
"""Writes a single-file .torrent for data of SIZE bytes that is all zeros (a
sparse file), where only the first FRACTION of the pieces hash as zeros:
the rest carry the hash of a piece of 0x01 bytes, so on a file of zeros
they fail the check. No tracker, no DHT nodes: the torrent finds no peers.

Usage: sparse_torrent.py SIZE PIECE_SIZE FRACTION NAME OUT.torrent
Prints "PIECES COMPLETE INFO_HASH" on standard output.
"""
import hashlib
import sys


def bencode(value):
    if isinstance(value, int):
        return b"i%de" % value
    if isinstance(value, str):
        value = value.encode()
    if isinstance(value, bytes):
        return b"%d:%s" % (len(value), value)
    if isinstance(value, dict):
        return b"d" + b"".join(bencode(k) + bencode(value[k]) for k in sorted(value)) + b"e"
    raise TypeError(type(value))


def main():
    if len(sys.argv) != 6:
        sys.exit(__doc__.strip())
    size, piece_size = int(sys.argv[1]), int(sys.argv[2])
    fraction = float(sys.argv[3])
    name, out = sys.argv[4], sys.argv[5]
    if size <= 0 or piece_size <= 0 or piece_size % 16384 or not 0 <= fraction <= 1:
        sys.exit("sparse_torrent: bad size, piece size (a multiple of 16 KiB) or fraction")
    pieces = (size + piece_size - 1) // piece_size
    complete = int(pieces * fraction)
    last = size - (pieces - 1) * piece_size
    zero = hashlib.sha1(bytes(piece_size)).digest()
    ones = hashlib.sha1(b"\x01" * piece_size).digest()
    ones_last = hashlib.sha1(b"\x01" * last).digest()
    zero_last = hashlib.sha1(bytes(last)).digest()
    hashes = []
    for index in range(pieces):
        short = index == pieces - 1
        if index < complete:
            hashes.append(zero_last if short else zero)
        else:
            hashes.append(ones_last if short else ones)
    info = {"length": size, "name": name, "piece length": piece_size, "pieces": b"".join(hashes)}
    encoded_info = bencode(info)
    with open(out, "wb") as f:
        f.write(b"d10:created by7:vandrel4:info" + encoded_info + b"e")
    print(pieces, complete, hashlib.sha1(encoded_info).hexdigest())


if __name__ == "__main__":
    main()
