#!/usr/bin/env python3
"""Writes the seed corpora of the fuzz targets under fuzz/corpus/<name>/.

The seeds are the golden vectors and fixtures of the tests, laid out in each target's input
form (see the comment at the top of each fuzz_<name>.cpp). Run it again after changing an
input form; the files it writes are kept in the tree. It writes or replaces only its own seeds:
other files in the corpus folders (inputs a fuzz run found and that were kept) stay, and a seed
it no longer makes is left to be removed by hand.
"""
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
CORPUS = os.path.join(HERE, "corpus")

seeds = {}


def seed(target, name, data):
    if isinstance(data, str):
        data = data.encode("latin-1")
    seeds.setdefault(target, {})[name] = bytes(data)


def hexbytes(text):
    return bytes.fromhex(text.replace(" ", ""))


def u16(v):
    return struct.pack(">H", v & 0xFFFF)


def u32(v):
    return struct.pack(">I", v & 0xFFFFFFFF)


def f64(v):
    return struct.pack(">d", v)


# ---- ZUN: 2 bytes sample count, then the code (golden vectors of the util tests) ----
ZUN_VECTORS = {
    "zero": (1, "00"),
    "minus-one": (1, "03"),
    "63": (1, "7e"),
    "64": (1, "80 01"),
    "minus-64": (1, "81 01"),
    "max": (1, "fe ff ff ff 0f"),
    "min-plus-one": (1, "ff ff ff ff 0f"),
    "100-103-95": (3, "c8 01 06 11"),
    "wrap-up": (2, "fe ff ff ff 0f 04"),
    "wrap-both": (3, "ff ff ff ff 0f 05 04"),
    "short": (4, "c8 01 06 11"),
    "six-byte-value": (1, "ff ff ff ff ff 0f"),
    "empty": (0, ""),
}
for name, (n, code) in ZUN_VECTORS.items():
    seed("zun", name, u16(n) + hexbytes(code))


def zun_code(samples):
    out = bytearray()
    prev = 0
    for i, s in enumerate(samples):
        v = s if i == 0 else ((s - prev + 2**31) % 2**32) - 2**31
        prev = s
        neg = v < 0
        m = -v if neg else v
        b = [((m & 0x3F) << 1) | (1 if neg else 0)]
        m >>= 6
        while m:
            b[-1] |= 0x80
            b.append(m & 0x7F)
            m >>= 7
        out += bytes(b)
    return bytes(out)


SINE = [int(1000 * ((i * 37) % 200 - 100)) for i in range(100)]
seed("zun", "series-100", u16(100) + zun_code(SINE))

# ---- time texts ----
for i, text in enumerate(["2009:123-12:34:56.789", "present", "PRESENT", "09", "1970",
                          "2024:366-23:59:59.999", "1999/001/00/00/00/000", "2009(123)12;34,56",
                          "2009:367", "1969", "", "::::", "2038:019-03:14:08", "12345678901"]):
    seed("attodt", "text-%02d" % i, text)

for i, (t, ns, code) in enumerate([(1700000000.5, 1700000000500000000, 0), (-3.0, 0, 1),
                                   (0.0, 0x7FFFFFFFFFFFFFFF, 4), (2147483647.0, 1, 14),
                                   (1e300, 2**63, 15), (-1e300, 0, 9), (86399.999, 86399999000000, 7)]):
    seed("dttostr", "time-%02d" % i, f64(t) + struct.pack(">Q", ns % 2**64) + bytes([code]))

# ---- text splitting: max_tokens, quote, delimiters NUL text ----
seed("parse", "commas", bytes([6, 0]) + b",;\0a,,b;c")
seed("parse", "limit-2", bytes([2, 0]) + b",;\0a,,b;c")
seed("parse", "quoted", bytes([6, ord('"')]) + b" \0\"x y\" z")
seed("parse", "empty", bytes([6, 0]) + b" \0")
seed("parse", "stream-spec", bytes([8, 0]) + b"+\0+anmo.bhz.00+pfo.bhz")
seed("parse", "stream-name", bytes([4, 0]) + b".,:;/\\\0pfo.bhz.00")
seed("parse", "time-fields", bytes([6, 0]) + b"-/.:(),;\0" + b"2009:123-12:34:56.789")
seed("parse", "refused", bytes([0, 0]) + b",\0a,b")
seed("parse", "byte-ff-without-quote", bytes([6, 0]) + b",\0a\xffb,c")

seed("getline", "comments", bytes([64, ord('#')]) + b"abc # comment\n   \n# only a comment\nxyz")
seed("getline", "long-line", bytes([8, 0]) + b"a line longer than the buffer\nshort\n")
seed("getline", "no-comment", bytes([3, 0]) + b"ab\n\n\ncd\r\n")
seed("getline", "refused", bytes([2, ord('#')]) + b"abc\n")

# ---- log destination specs: spec NUL prefix NUL message ----
for i, spec in enumerate([b"SYSLOG:local3", b"syslog", b"syslog:", b"syslog:bogus", b"syslogd:daemon",
                          b"syslog:LOG_LOCAL7", b"logs/run.log", b"STDERR", b"-", b"stdout",
                          b"run.log\0pre\0\x06done", b"/abs.log\0\0\x07hello\n\n", b"", b"x" * 1100]):
    seed("logio_dest", "seed-%02d" % i, spec)
seed("logio_dest", "names", b"log_debug")


# ---- frames ----
def frame(ftype, payload=b"", seqno=0, sigid=0, sig=b""):
    return b"RUVE" + u32(seqno) + u32(ftype) + u32(len(payload)) + payload + u32(sigid) + u32(len(sig)) + sig


def handshake_payload(params):
    out = u32(len(params))
    for ptype, value in params:
        out += u32(ptype) + u32(len(value)) + value
    return out


HS = handshake_payload([(2, u32(4242)), (3, u32(30000)), (4, u32(0)), (5, u32(0))])
seed("frame", "handshake", u16(64) + frame(1, HS))
seed("frame", "alert-complete", u16(64) + frame(100, u32(2), 5))
seed("frame", "end-marker", u16(16) + frame(0, u32(0), 1) + frame(0, b"", 2))
seed("frame", "signature-40", u16(64) + frame(101, b"", 3, 7, bytes(range(40))))
seed("frame", "signature-41", u16(64) + frame(101, b"", 3, 7, bytes(range(41))))
seed("frame", "too-big", u16(4) + frame(1012, bytes(5)))
seed("frame", "bad-tag", u16(64) + b"RUVX" + frame(0)[4:])
seed("frame", "cut", u16(64) + frame(1, HS)[:30])

seed("handshake", "own", HS)
seed("handshake", "count-0", u32(0))
seed("handshake", "count-5", handshake_payload([(2, u32(1)), (3, u32(60000)), (4, u32(8192)),
                                                 (5, u32(8192)), (2, u32(7))]))
seed("handshake", "count-6", u32(6) + bytes(40))
seed("handshake", "unknown-type", handshake_payload([(9, bytes(8)), (2, u32(99))]))
seed("handshake", "short-value", handshake_payload([(3, b"\x01")]))
seed("handshake", "raw-wrong-type", b"\xff" + frame(100, u32(1)))


# ---- data-service records ----
def stream_name(sta, chn, loc):
    return sta.encode().ljust(7, b"\0")[:7] + chn.encode().ljust(3, b"\0")[:3] + loc.encode().ljust(2, b" ")[:2]


def twind(sta, chn, loc, beg, end):
    return stream_name(sta, chn, loc) + f64(beg) + f64(end)


def seqno_request(site, beg_sig, end_sig):
    return (site.encode().ljust(7, b"\0")[:7] + u32(beg_sig) + struct.pack(">Q", 0) +
            u32(end_sig) + struct.pack(">Q", 0))


def record(rtype, payload):
    if len(payload) >= 0xFF:
        return u16(rtype) + b"\xff" + u16(len(payload)) + payload
    return u16(rtype) + bytes([len(payload)]) + payload


ANMO = twind("anmo", "bhz", "00", 1700000000.0, 1700086400.0)
seed("ack", "twind-reply", b"\1" + record(1004, u32(1)) + record(1005, u32(2)) + record(1006, u32(2)) +
     record(1007, ANMO) + record(1007, twind("pfo", "bhz", "", -3.0, -4.0)) + record(0, u32(0)))
seed("ack", "end-only", b"\0" + record(0, u32(0)))
seed("ack", "heartbeat", b"\0" + record(1007, ANMO) + record(101, b"") + record(0, u32(0)))
seed("ack", "alert", b"\0" + record(1007, ANMO) + record(100, u32(9)))
seed("ack", "mixed", b"\0" + record(1007, ANMO) + record(1014, seqno_request("anmo", 0xFFFFFFFE, 0xFFFFFFFD)))
seed("ack", "seqno-reply", b"\0" + record(1014, seqno_request("anmo", 0xFFFFFFFE, 0xFFFFFFFD)) +
     record(1016, stream_name("anmo", "bhz", "00")) + record(0, u32(0)))
seed("ack", "unexpected", b"\0" + record(1012, b""))
seed("ack", "short-scalar", b"\0" + record(1004, b"\x01"))
seed("ack", "options", b"\0" + record(1015, u32(0x10)) + record(1007, ANMO[:20]))


def tstamp(value, status=0):
    return f64(value) + u16(status)


SOH = NAME_ANMO = stream_name("anmo", "bhz", "00")
SOH = NAME_ANMO + tstamp(1700000000.0) + tstamp(1700086399.0, 1) + f64(1700086400.0) + u32(3) + u32(1440)
CNF = (NAME_ANMO + u16(20) + u16(1) + struct.pack(">ffff", 34.9, -106.5, 1850.0, 100.0) +
       struct.pack(">ffff", 1.0, 1.0, 0.0, -90.0) + b"sts2\0\0\0")
WFDISC = ("anmo   bhz  1700000000.00000" + " " * 300)[:283].encode()
seed("reports", "soh", b"\0" + record(1009, SOH) + record(1009, SOH) + record(101, b"") + record(0, b""))
seed("reports", "soh-short", b"\0" + record(1009, SOH[:40]) + record(0, b""))
seed("reports", "cnf", b"\1" + record(1011, CNF) + record(0, u32(0)))
seed("reports", "cnf-alert", b"\1" + record(1011, CNF) + record(100, u32(4)))
seed("reports", "wfdisc", b"\2" + record(1010, WFDISC) + record(1010, WFDISC[:100]) + record(0, b""))
seed("reports", "unsupported", b"\2" + record(102, b""))

# ---- our server's side: the client's frames ----
HS_CLIENT = record(1, HS)
SYN = twind("syn", "bhz", "00", 1700003000.0, 1700003600.0)
REQ = record(1004, u32(1)) + record(1005, u32(2)) + record(1006, u32(2))
seed("tavserver", "twind", b"\0" + HS_CLIENT + REQ + record(1007, SYN) + record(0, u32(0)))
seed("tavserver", "wildcard-keepup", b"\0" + HS_CLIENT + REQ + record(1015, u32(3)) +
     record(1007, twind("*", "*", "*", -3.0, -4.0)) + record(0, u32(0)))
seed("tavserver", "oldest-newest", b"\1" + HS_CLIENT + record(1005, u32(1)) + record(1007, twind("syn", "bhn", "00", -2.0, -3.0)) +
     record(0, u32(0)) + record(100, u32(1)))
seed("tavserver", "seqno", b"\1" + HS_CLIENT + REQ + record(1014, seqno_request("syn", 0xFFFFFFFE, 0xFFFFFFFD)) + record(0, u32(0)))
seed("tavserver", "reports", b"\0" + HS_CLIENT + record(1001, b"") + record(1002, b"") + record(1003, u32(600)) + record(100, u32(1)))
seed("tavserver", "no-handshake", b"\1" + REQ + record(0, u32(0)))
seed("tavserver", "twind-at-once", b"\1" + HS_CLIENT + REQ + record(1007, SYN) + record(0, u32(0)))
seed("tavserver", "nan-time", b"\0" + HS_CLIENT + REQ + record(1007, twind("syn", "bhz", "00", float("nan"), 1e300)) + record(0, u32(0)))


def ts_header(name, factor, mult, tofs, tols, nsamp, nbytes, comp, dtype, order, size):
    return (name + u16(factor) + u16(mult) + f64(tofs) + u16(0) + f64(tols) + u16(0) +
            bytes([1, 2, 3, 4]) + f64(1.0) + u32(0x01020304) + u32(nsamp) + u32(nbytes) +
            bytes([comp, dtype, order, size]))


NAME = stream_name("anmo", "bhz", "00")
T0 = 1700000000.0
code100 = zun_code(SINE)
seed("generic_ts", "zun-int32", ts_header(NAME, 20, 1, T0, T0 + 4.95, 100, len(code100), 2, 3, 1, 4) + code100)
seed("generic_ts", "zun-golden", ts_header(NAME, 1, 1, T0, T0 + 2, 3, 4, 2, 3, 1, 4) + hexbytes("c8 01 06 11"))
seed("generic_ts", "int16-swapped", ts_header(NAME, 1, 1, T0, T0 + 3, 4, 8, 1, 2, 2, 2) + bytes(range(8)))
seed("generic_ts", "int32-network", ts_header(NAME, 1, 1, T0, T0 + 1, 2, 8, 1, 3, 1, 4) + u32(5) + u32(0xFFFFFFFF))
seed("generic_ts", "int64", ts_header(NAME, 1, 1, T0, T0, 1, 8, 1, 4, 2, 8) + bytes(range(8)))
seed("generic_ts", "real32", ts_header(NAME, 1, 1, T0, T0 + 1, 2, 8, 1, 5, 2, 4) + struct.pack("<ff", 1.5, -2.0))
seed("generic_ts", "steim2", ts_header(NAME, 1, 1, T0, T0, 0, 0, 4, 3, 1, 4))
logger = bytes(range(60))
seed("generic_ts", "zun5", ts_header(NAME, 1, 1, T0, T0, 3, 64, 2, 16, 1, 4) + logger + hexbytes("c8 01 06 11"))
logger64 = bytes(56) + b"\x00" + bytes(7)
seed("generic_ts", "zun10", ts_header(NAME, 1, 1, T0, T0, 3, 68, 2, 12, 1, 4) + logger64 + hexbytes("c8 01 06 11"))
seed("generic_ts", "zun9", ts_header(NAME, 1, 1, T0, T0, 3, 68, 2, 15, 1, 4) + logger64 + hexbytes("c8 01 06 11"))
seed("generic_ts", "too-many-samples", ts_header(NAME, 1, 1, T0, T0, 0x3FFFFFFF, 4, 2, 3, 1, 4) + hexbytes("c8 01 06 11"))
seed("generic_ts", "nbytes-past-end", ts_header(NAME, 1, 1, T0, T0, 1, 100, 1, 3, 1, 4) + bytes(4))
seed("generic_ts", "mseed", ts_header(NAME, 1, 1, T0, T0, 0, 8, 1, 18, 1, 1) + bytes(8))


def tag(t, value):
    return u32(t) + u32(len(value)) + value


seed("raw_packet", "full", tag(1, b"pfo\0\0\0\0") + tag(2, u32(0xFFFFFFFE) + struct.pack(">Q", 1)) +
     tag(3, bytes([2, 13, 1, 4])) + tag(4, u32(3)) + tag(5, u32(512)) + tag(7, u32(0)) +
     tag(6, b"xyz") + u32(0))
seed("raw_packet", "unknown-tags", hexbytes(
    "00 00 00 06 00 00 00 02 78 79 00 00 00 09 00 00 00 05 01 02 03 04 05 "
    "00 00 00 04 00 00 00 04 00 00 00 09 00 00 00 04 00 00 00 04 00 00 00 02 "
    "00 00 00 01 00 00 00 07 70 66 6f 00 00 00 00 00 00 00 00"))
for i, h in enumerate(["00 00 00 04 00 00 00 04 00 00 00 02", "00 00 00 06 00 00 00 10 61 62 63 00 00 00 00",
                       "00 00 00 09 ff ff ff fc 00 00 00 00",
                       "00 00 00 04 00 00 00 04 00 00 00 05 00 00 00 06 00 00 00 02 61 62 00 00 00 00"]):
    seed("raw_packet", "broken-%d" % i, hexbytes(h))

# ---- miniSEED: the fixture records of the liss tests ----
liss = os.path.join(ROOT, "tests", "liss")
for f in sorted(os.listdir(liss)):
    if f.endswith(".mseed"):
        with open(os.path.join(liss, f), "rb") as fp:
            seed("mseed", f[:-6], fp.read())
        if f.startswith("steim"):
            rec = open(os.path.join(liss, f), "rb").read()
            big = f.endswith("_be.mseed")
            fmt = ">" if big else "<"
            nsamp = struct.unpack(fmt + "H", rec[30:32])[0]
            bod = struct.unpack(fmt + "H", rec[44:46])[0]
            kind = (1 if f.startswith("steim2") else 0) | (2 if big else 0)
            seed("steim", f[:-6], bytes([kind]) + u16(nsamp) + u16(nsamp) + rec[bod:])
            seed("steim", f[:-6] + "-small-output", bytes([kind]) + u16(3) + u16(nsamp) + rec[bod:])

seed("steim", "steim1-no-output", bytes([2]) + u16(0) + u16(0) + bytes(64))

# ---- SeedLink answers and dataselect bodies, from the same records ----
hello = b"SeedLink v3.1 (2020.075) :: SLPROTO:3.1\n"
records = [open(os.path.join(liss, f), "rb").read() for f in sorted(os.listdir(liss)) if f.endswith(".mseed")]
packets = b"".join(b"SL%06X" % (i + 1) + r for i, r in enumerate(records))
seed("seedlink", "packets", bytes([0]) + hello + packets)
seed("seedlink", "resumed", bytes([1]) + hello + b"SL000000" + records[0] + b"SLFFFFFF" + records[1])
seed("seedlink", "info-and-garbage", bytes([0]) + b"SeedLink v2.0\n" + b"SLINFO  " + bytes(512) + b"x" * 520)
seed("seedlink", "streams", bytes([0]) + b"IU.ANMO.00.BHZ,GE.WLF..BH?, XX.FUZ.--.H*\n")
seed("dataselect", "records", bytes([1]) + b"".join(records))
seed("dataselect", "cut", bytes([0]) + b"".join(records)[:-100])
seed("dataselect", "html", bytes([0]) + b"<!DOCTYPE html><html><body>Error 500</body></html>\n")
seed("steim", "steim2-no-output", bytes([3]) + u16(0) + u16(0) + bytes(64))

# ---- stream specifiers ----
for i, text in enumerate(["+anmo.bhz.00", "pfo.bhz.00+pfo.bhn.00", "*.*.*", "*", "pfo:bhz", "pfo/bhz/00",
                          "stationtoolong.bhzz.000", "a.b", "a", "", "++", "pfo.bhz.00.extra", "pfo,bhz;00"]):
    seed("streamname", "seed-%02d" % i, text)


# ---- plotter cache: 40-byte host-order header then the samples ----
def cache_record(sta, chan, lcode, sint, tbeg, samples, ncounts=None):
    head = (sta.encode().ljust(8, b"\0")[:8] + chan.encode().ljust(5, b"\0")[:5] +
            lcode.encode().ljust(5, b"\0")[:5] + b"\0\0" + struct.pack("<f", sint) + b"\0" * 0 +
            struct.pack("<d", tbeg) + struct.pack("<i", len(samples) if ncounts is None else ncounts) + b"\0" * 4)
    assert len(head) == 40
    return head + struct.pack("<%df" % len(samples), *samples)


W0 = 1699999200.0
seed("cache", "two-blocks", cache_record("ANMO", "BHZ", "00", 1.0, W0 + 10, [float(s) for s in SINE]) +
     cache_record("ANMO", "BHZ", "00", 0.05, W0 + 3600 * 3, [float(-s) for s in SINE]))
seed("cache", "old-block", cache_record("ANMO", "BHZ", "00", 1.0, W0 - 90000, [1.0, 2.0, 3.0]))
seed("cache", "other-station", cache_record("PFO", "BHZ", "00", 1.0, W0, [1.0]))
seed("cache", "count-past-end", cache_record("ANMO", "BHZ", "00", 1.0, W0, [1.0, 2.0], ncounts=1000000))
seed("cache", "negative-count", cache_record("anmo", "bhz", "", 1.0, W0, [], ncounts=-5))
seed("cache", "odd-values", cache_record("ANMO", "BHZ", "00", 0.01, W0 + 7200,
                                         [float("nan"), float("inf"), -3.4e38, 3.4e38, 0.0, 1e-30, -1.0]) + b"\0")
seed("cache", "cut-header", cache_record("ANMO", "BHZ", "00", 1.0, W0, [1.0])[:30])

# ---- plotter command line: NUL-separated words ----
for i, words in enumerate([
        [b"sta=ANMO", b"chan=BHZ", b"lcode=00", b"file=out.png"],
        [b"STA=anmo", b"Chan=bhz", b"file=a.png", b"server=10.0.0.1", b"port=4000", b"ratio=0.01",
         b"calib=1.5", b"calper=2", b"clip=5", b"cache=c.bin", b"-v", b"thumbnail=t.png"],
        [b"sta=ANMO", b"chan=BHZ", b"file=x.png", b"ratio=1e38", b"clip=2147483647", b"calib=nan", b"calper=1"],
        [b"sta=A+B", b"chan=*", b"file=f", b"lcode=.."],
        [b"bogus=1"],
        [b"sta=", b"chan=BHZ", b"file=f"],
        [b"sta=ANMO", b"chan=BHZ", b"file=f", b"port=99999999999", b"clip=-2147483648", b"ratio=-inf"],
        [b"sta=ANMO", b"chan=BHZ", b"file=f", b"filter=bp:1:5", b"detrend=on", b"colors=000000,1F3FBF",
         b"clipcolor=FF0000", b"gaps=shade", b"tz=Europe/Zurich", b"minmag=3", b"label=on"],
        [b"sta=ANMO", b"chan=LHZ", b"file=f", b"filter=auto", b"colors=,", b"tz=../x", b"minmag=nan"]]):
    seed("cmdline", "line-%02d" % i, b"\0".join(words))

# ---- FDSN event text files ----
EVENT_HEAD = (b"#EventID|Time|Latitude|Longitude|Depth/km|Author|Catalog|Contributor|ContributorID|"
              b"MagType|Magnitude|MagAuthor|EventLocationName\n")
seed("events", "two-events", EVENT_HEAD +
     b"us1|2023-11-14T05:30:00.000|35.1|-106.6|10|us|us|us|us1|mb|5.2|us|NEW MEXICO\n"
     b"us2|2023-11-14T06:00:00Z|35.1|-106.6|10|us|us|us|us2|ml||us|NO MAGNITUDE\r\n")
seed("events", "bad-lines", EVENT_HEAD +
     b"a|2023-13-14T07:00:00|0|0|10|x|x|x|x|mb|6.0|x|MONTH 13\n"
     b"b|2023-11-14T07:00:00|0|0|10|x|x|x|x|mb|big|x|WORDY\n"
     b"c|2023-11-14T07:00:00|0|0\n"
     b"d|2023-11-14 07:00:60.5|0|0|10|x|x|x|x|Mw|-1e309|x|\x01CONTROL\x7f\n")


def write_seed(path, data):
    tmp = path + ".tmp"
    with open(tmp, "wb") as fp:
        fp.write(data)
    os.replace(tmp, path)


def main():
    for target, files in sorted(seeds.items()):
        d = os.path.join(CORPUS, target)
        os.makedirs(d, exist_ok=True)
        for name, data in sorted(files.items()):
            write_seed(os.path.join(d, name), data)
    print("%d seeds for %d targets" % (sum(len(f) for f in seeds.values()), len(seeds)))


if __name__ == "__main__":
    main()
