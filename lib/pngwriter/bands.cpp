/* Band-wise output: the rows compressed band by band, each deflate segment ended by a sync
 * flush, so that the segments of unchanged bands can be kept from an earlier picture and
 * joined with new ones into one zlib stream.  A band's segment may refer back into the
 * 32 KB of rows before it (set as its dictionary), as one stream over the whole picture
 * would: bands made without them came out 10 to 50 % larger.  So a segment holds while its
 * own rows and that window are unchanged.
 *
 * The band record (what close_banded returns to its caller and takes back next time):
 *   "PNGBAND2", then little-endian 32-bit words: width, height, channels, level + 1, rows
 *   per band, number of bands; for each band its raw length, Adler-32, CRC-32, the CRC-32
 *   of the window before it and its compressed length; the compressed segments one after
 *   the other; a CRC-32 of all that precedes it.  A band is reused only when its raw length
 *   and all three check values are those of the new rows, so a record of another picture
 *   costs time, never pixels.
 *
 * The segments are made by zlib, at level 9 with its longest match search cut to 1024
 * (the time and size of libdeflate's level 9 on these pictures, where zlib's own level 9
 * takes three times as long), on a few threads when there are several. */
#include <algorithm>
#include <atomic>
#include <cstring>
#include <system_error>
#include <thread>

#include <zlib.h>

#include "pngwriter.h"
#include "pngwriter_internal.h"

namespace {

constexpr char kMagic[8] = {'P', 'N', 'G', 'B', 'A', 'N', 'D', '2'};
constexpr size_t kHeaderWords = 6;
constexpr size_t kBandWords = 5;
constexpr size_t kWindow = 32768;
constexpr unsigned kMaxThreads = 4;
/* Raw bytes a band aims at: small enough that a picture changed in one place is compressed
 * again in a few bands, large enough that their own block headers cost little (bands of
 * 25 KB made the helicorder 3 to 8 % larger, of 50 KB 0.6 to 3 %, of 100 KB -1.2 to 0.2 %). */
constexpr size_t kBandBytes = 64 * 1024;

struct Band {
    uint32_t raw = 0, adler = 0, crc = 0, windowCrc = 0;
    const unsigned char *rows = nullptr;    /* the raw rows, in the new picture */
    size_t window = 0;                      /* bytes of the dictionary, just before rows */
    std::vector<unsigned char> segment;     /* kept from the record or compressed anew */
    const unsigned char *kept = nullptr;    /* or in the previous record */
    uint32_t keptSize = 0;
};

struct Key {
    uint32_t width, height, channels, level, rows, count;
    bool operator==(const Key &) const = default;
};

uint32_t GetLe(const unsigned char *p)
{
    return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

void PutLe(std::vector<unsigned char> &out, uint32_t v)
{
    for (int i = 0; i < 4; i++)
        out.push_back(static_cast<unsigned char>(v >> (8 * i)));
}

/* The bands of a record whose key is `key`, each pointing into the record; empty when the
 * record is of another picture shape, cut or damaged. */
std::vector<Band> ReadRecord(const std::vector<unsigned char> &rec, const Key &key)
{
    const size_t fixed = sizeof kMagic + 4 * kHeaderWords;
    if (rec.size() < fixed + 4 || std::memcmp(rec.data(), kMagic, sizeof kMagic) != 0)
        return {};
    const unsigned char *w = rec.data() + sizeof kMagic;
    const Key got{GetLe(w), GetLe(w + 4), GetLe(w + 8), GetLe(w + 12), GetLe(w + 16),
                  GetLe(w + 20)};
    if (!(got == key))
        return {};
    const size_t table = fixed + 4 * kBandWords * size_t{key.count};
    if (rec.size() < table + 4 ||
        GetLe(rec.data() + rec.size() - 4) !=
            crc32(0L, rec.data(), static_cast<uInt>(rec.size() - 4)))
        return {};
    std::vector<Band> bands(key.count);
    size_t at = table;
    for (uint32_t i = 0; i < key.count; i++) {
        const unsigned char *e = rec.data() + fixed + 4 * kBandWords * i;
        bands[i].raw = GetLe(e);
        bands[i].adler = GetLe(e + 4);
        bands[i].crc = GetLe(e + 8);
        bands[i].windowCrc = GetLe(e + 12);
        bands[i].keptSize = GetLe(e + 16);
        if (bands[i].keptSize > rec.size() - 4 - at)
            return {};
        bands[i].kept = rec.data() + at;
        at += bands[i].keptSize;
    }
    if (at != rec.size() - 4)
        return {};
    return bands;
}

std::vector<unsigned char> MakeRecord(const Key &key, const std::vector<Band> &bands)
{
    std::vector<unsigned char> rec(kMagic, kMagic + sizeof kMagic);
    for (uint32_t v : {key.width, key.height, key.channels, key.level, key.rows, key.count})
        PutLe(rec, v);
    for (const Band &b : bands) {
        PutLe(rec, b.raw);
        PutLe(rec, b.adler);
        PutLe(rec, b.crc);
        PutLe(rec, b.windowCrc);
        PutLe(rec, static_cast<uint32_t>(b.kept ? b.keptSize : b.segment.size()));
    }
    for (const Band &b : bands) {
        if (b.kept)
            rec.insert(rec.end(), b.kept, b.kept + b.keptSize);
        else
            rec.insert(rec.end(), b.segment.begin(), b.segment.end());
    }
    PutLe(rec, static_cast<uint32_t>(crc32(0L, rec.data(), static_cast<uInt>(rec.size()))));
    return rec;
}

/* The band's raw deflate segment, ending in a sync flush (non-final, byte aligned), its
 * window before it as the dictionary. */
bool CompressBand(Band &b, int level)
{
    z_stream s{};
    if (deflateInit2(&s, level < 0 ? Z_DEFAULT_COMPRESSION : level, Z_DEFLATED, -15, 9,
                     Z_DEFAULT_STRATEGY) != Z_OK)
        return false;
    if (level == 9)
        deflateTune(&s, 32, 258, 258, 1024);
    bool ok = b.window == 0 || deflateSetDictionary(&s, b.rows - b.window,
                                                    static_cast<uInt>(b.window)) == Z_OK;
    b.segment.resize(deflateBound(&s, b.raw) + 16);
    s.next_in = const_cast<unsigned char *>(b.rows);
    s.avail_in = b.raw;
    s.next_out = b.segment.data();
    s.avail_out = static_cast<uInt>(b.segment.size());
    ok = ok && deflate(&s, Z_SYNC_FLUSH) == Z_OK && s.avail_in == 0 && s.avail_out > 0;
    b.segment.resize(b.segment.size() - s.avail_out);
    deflateEnd(&s);
    return ok;
}

/* Compresses the listed bands, on up to kMaxThreads threads; false when one failed. */
bool CompressBands(std::vector<Band> &bands, const std::vector<size_t> &todo, int level)
{
    if (todo.empty())
        return true;
    std::atomic<size_t> next{0};
    std::atomic<bool> failed{false};
    auto work = [&] {
        for (size_t i; (i = next.fetch_add(1)) < todo.size();)
            if (!CompressBand(bands[todo[i]], level))
                failed = true;
    };
    const size_t helpers =
        std::min<size_t>({kMaxThreads, std::max(1u, std::thread::hardware_concurrency()),
                          todo.size()}) - 1;
    std::vector<std::jthread> threads;
    for (size_t t = 0; t < helpers; t++) {
        try {
            threads.emplace_back(work);
        } catch (const std::system_error &) {
            break;      /* no thread to be had: this one does the rest */
        }
    }
    work();
    threads.clear();    /* joined */
    return !failed;
}

/* The second byte of the zlib header, as libdeflate and zlib give it for the level. */
unsigned char ZlibFlags(int level)
{
    if (level < 0 || level == 6)
        return 0x9C;
    return level < 2 ? 0x01 : level < 6 ? 0x5E : 0xDA;
}

} // namespace

namespace pngw {

bool WriteBanded(const std::string &name, int width, int height, int level, Encoded &enc,
                 int bandRows, const std::vector<unsigned char> &previous,
                 std::vector<unsigned char> &next, int *compressed, const SameRows &same)
{
    next.clear();
    if (bandRows < 1)
        bandRows = static_cast<int>(std::max<size_t>(1, kBandBytes / enc.stride));
    bandRows = std::min(bandRows, height);
    const uint32_t count = static_cast<uint32_t>((height + bandRows - 1) / bandRows);
    const Key key{static_cast<uint32_t>(width), static_cast<uint32_t>(height),
                  static_cast<uint32_t>(enc.channels), static_cast<uint32_t>(level + 1),
                  static_cast<uint32_t>(bandRows), count};
    std::vector<Band> old = ReadRecord(previous, key);
    std::vector<Band> bands(count);
    std::vector<size_t> todo;
    const bool partial = same.same && same.convert &&
                         same.same->size() == static_cast<size_t>(height);
    std::vector<char> trusted(count, 0);   /* the record's entry holds unchecked */
    if (partial) {
        /* Rows first..end-1 of the bands compressed anew, their windows included. */
        std::vector<char> needed(static_cast<size_t>(height), old.empty() ? 1 : 0);
        for (uint32_t i = 0; i < count && !old.empty(); i++) {
            const size_t first = size_t{i} * bandRows;
            const size_t end = std::min<size_t>(first + bandRows, height);
            const size_t windowRows = (std::min(kWindow, first * enc.stride) + enc.stride - 1) /
                                      enc.stride;
            const size_t from = first - windowRows;
            trusted[i] = old[i].raw == (end - first) * enc.stride &&
                         std::all_of(same.same->begin() + static_cast<long>(from),
                                     same.same->begin() + static_cast<long>(end),
                                     [](char c) { return c != 0; });
            if (!trusted[i])
                std::fill(needed.begin() + static_cast<long>(from),
                          needed.begin() + static_cast<long>(end), 1);
        }
        for (size_t y = 0; y < needed.size();) {
            size_t end = y;
            while (end < needed.size() && needed[end])
                end++;
            if (end > y)
                same.convert(y, end - y);
            y = end + 1;
        }
    }
    for (uint32_t i = 0; i < count; i++) {
        const size_t first = size_t{i} * bandRows;
        const size_t rows = std::min<size_t>(bandRows, height - first);
        Band &b = bands[i];
        b.rows = enc.rows.data() + first * enc.stride;
        b.raw = static_cast<uint32_t>(rows * enc.stride);
        b.window = std::min(kWindow, first * enc.stride);
        if (trusted[i]) {
            b.adler = old[i].adler;
            b.crc = old[i].crc;
            b.windowCrc = old[i].windowCrc;
            b.kept = old[i].kept;
            b.keptSize = old[i].keptSize;
            continue;
        }
        b.adler = static_cast<uint32_t>(adler32(1L, b.rows, b.raw));
        b.crc = static_cast<uint32_t>(crc32(0L, b.rows, b.raw));
        b.windowCrc = static_cast<uint32_t>(
            crc32(0L, b.rows - b.window, static_cast<uInt>(b.window)));
        if (!old.empty() && old[i].raw == b.raw && old[i].adler == b.adler &&
            old[i].crc == b.crc && old[i].windowCrc == b.windowCrc) {
            b.kept = old[i].kept;
            b.keptSize = old[i].keptSize;
        } else {
            todo.push_back(i);
        }
    }
    if (!CompressBands(bands, todo, level)) {
        ReportWrite(name, "compression failed");
        return false;
    }
    const int fresh = static_cast<int>(todo.size());
    if (compressed)
        *compressed = fresh;

    std::vector<unsigned char> file;
    PutHeader(file, width, height, enc.channels);
    std::vector<unsigned char> idat = {0x78, ZlibFlags(level)};
    uLong adler = 1;
    for (const Band &b : bands) {
        const unsigned char *seg = b.kept ? b.kept : b.segment.data();
        const size_t size = b.kept ? b.keptSize : b.segment.size();
        idat.insert(idat.end(), seg, seg + size);
        PutChunk(file, "IDAT", idat.data(), idat.size());
        idat.clear();
        adler = adler32_combine(adler, b.adler, static_cast<z_off_t>(b.raw));
    }
    idat = {0x03, 0x00};    /* an empty final block of fixed codes */
    PutUint32(idat, static_cast<uint32_t>(adler));
    PutChunk(file, "IDAT", idat.data(), idat.size());
    PutChunk(file, "IEND", nullptr, 0);
    if (!WriteAll(name, file.data(), file.size()))
        return false;
    next = MakeRecord(key, bands);
    return true;
}

} // namespace pngw
