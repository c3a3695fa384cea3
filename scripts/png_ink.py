#!/usr/bin/env python3
"""Counts the dark pixels (below half grey) in the top ROWS rows of an 8-bit grey or RGB PNG.

    png_ink.py PICTURE ROWS
"""
import struct
import sys
import zlib


def rows_of(path):
    data = open(path, 'rb').read()
    if data[:8] != b'\x89PNG\r\n\x1a\n':
        raise SystemExit(f'{path}: not a PNG')
    pos, idat, head = 8, b'', None
    while pos < len(data):
        length, kind = struct.unpack('>I4s', data[pos:pos + 8])
        body = data[pos + 8:pos + 8 + length]
        if kind == b'IHDR':
            head = struct.unpack('>IIBBBBB', body)
        elif kind == b'IDAT':
            idat += body
        pos += 12 + length
    width, height, depth, colour, _, _, interlace = head
    channels = {0: 1, 2: 3}.get(colour)
    if depth != 8 or channels is None or interlace:
        raise SystemExit(f'{path}: only 8-bit grey or RGB pictures, not interlaced')
    raw, stride, bpp = zlib.decompress(idat), width * channels, channels
    prev = bytearray(stride)
    for y in range(height):
        kind, line = raw[y * (stride + 1)], bytearray(raw[y * (stride + 1) + 1:(y + 1) * (stride + 1)])
        for i in range(stride):
            a = line[i - bpp] if i >= bpp else 0
            b, c = prev[i], prev[i - bpp] if i >= bpp else 0
            if kind == 1:
                line[i] = (line[i] + a) & 255
            elif kind == 2:
                line[i] = (line[i] + b) & 255
            elif kind == 3:
                line[i] = (line[i] + (a + b) // 2) & 255
            elif kind == 4:
                p = a + b - c
                pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
                line[i] = (line[i] + (a if pa <= pb and pa <= pc else b if pb <= pc else c)) & 255
        yield line
        prev = line


def main():
    path, rows = sys.argv[1], int(sys.argv[2])
    dark = 0
    for y, line in enumerate(rows_of(path)):
        if y >= rows:
            break
        dark += sum(1 for v in line if v < 128)
    print(dark)


if __name__ == '__main__':
    main()
