#!/usr/bin/python3
"""Edits a helicorder cache file for the pictures of docs/: cuts a time span out of it (a
gap in the recording) or adds a slow drift (a broadband channel's wander).

    cache_edit.py FILE cut FROM TO          seconds since 1970, samples in [FROM, TO) go
    cache_edit.py FILE drift AMPLITUDE PERIOD_HOURS    adds a slow sine of that many counts

The file is a sequence of records: a 40-byte header (station 8, channel 5, location 5,
2 pad, float32 interval, float64 start, int32 count, 4 pad) and count float32 samples, in
the host's byte order.  Sample j of a record lies at start + (j + 1) * interval."""
import math
import os
import struct
import sys

HEAD = struct.Struct("=8s5s5s2sfdi4s")


def read(path):
    data = open(path, "rb").read()
    records, at = [], 0
    while at + HEAD.size <= len(data):
        head = list(HEAD.unpack_from(data, at))
        n = head[6]
        at += HEAD.size
        if n < 0 or at + 4 * n > len(data):
            sys.exit("%s: a record at byte %d claims %d samples, more than the file holds"
                     % (path, at - HEAD.size, n))
        samples = list(struct.unpack_from("=%df" % n, data, at))
        at += 4 * n
        records.append((head, samples))
    return records


def write(path, records):
    tmp = path + ".edit"
    with open(tmp, "wb") as f:
        for head, samples in records:
            head[6] = len(samples)
            f.write(HEAD.pack(*head))
            f.write(struct.pack("=%df" % len(samples), *samples))
    os.replace(tmp, path)


def cut(records, t_from, t_to):
    out = []
    for head, samples in records:
        sint, tbeg = head[4], head[5]
        before = [s for j, s in enumerate(samples) if tbeg + (j + 1) * sint < t_from]
        after_at = [j for j in range(len(samples)) if tbeg + (j + 1) * sint >= t_to]
        if before:
            out.append((list(head), before))
        if after_at:
            first = after_at[0]
            h = list(head)
            h[5] = tbeg + first * sint
            out.append((h, samples[first:]))
    return out


def drift(records, amplitude, period_hours):
    w = 2 * math.pi / (period_hours * 3600.0)
    return [(h, [s + amplitude * math.sin(w * (h[5] + (j + 1) * h[4])) for j, s in enumerate(ss)])
            for h, ss in records]


def main():
    path, what = sys.argv[1], sys.argv[2]
    records = read(path)
    if what == "cut":
        records = cut(records, float(sys.argv[3]), float(sys.argv[4]))
    elif what == "drift":
        records = drift(records, float(sys.argv[3]), float(sys.argv[4]))
    else:
        sys.exit("unknown edit " + what)
    write(path, records)


main()
