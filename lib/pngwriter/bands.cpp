/* Band-wise output: the rows compressed as independent bands, each deflate segment ended by
 * a sync flush, so that the segments of unchanged bands can be kept from an earlier picture
 * and joined with new ones into one zlib stream.
 *
 * The band record (what close_banded returns to its caller and takes back next time):
 *   "PNGBAND1", then little-endian 32-bit words: width, height, channels, level + 1, rows
 *   per band, number of bands; for each band its raw length, Adler-32, CRC-32 and
 *   compressed length; the compressed segments one after the other; a CRC-32 of all that
 *   precedes it.  A band is reused only when its raw length and both check values are
 *   those of the new rows, so a record of another picture costs time, never pixels. */
#include <algorithm>
#include <cstring>
#include <memory>

#include <zlib.h>
#ifdef HAVE_LIBDEFLATE
#include <libdeflate.h>
#endif

#include "pngwriter.h"
#include "pngwriter_internal.h"

namespace {

constexpr char kMagic[8] = {'P', 'N', 'G', 'B', 'A', 'N', 'D', '1'};
constexpr size_t kHeaderWords = 6;
constexpr size_t kBandWords = 4;
/* Raw bytes a band aims at: small enough that a warm run recompresses little, large
 * enough that the bands' own block headers and lost matches cost little. */
constexpr size_t kBandBytes = 48 * 1024;

struct Band {
    uint32_t raw = 0, adler = 0, crc = 0;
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
        bands[i].keptSize = GetLe(e + 12);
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

/* A raw deflate segment of the n bytes that ends in a sync flush (non-final, byte
 * aligned), by zlib. */
bool ZlibSegment(const unsigned char *raw, size_t n, int level, std::vector<unsigned char> &out)
{
    z_stream s{};
    if (deflateInit2(&s, level < 0 ? Z_DEFAULT_COMPRESSION : level, Z_DEFLATED, -15, 9,
                     Z_DEFAULT_STRATEGY) != Z_OK)
        return false;
    out.resize(deflateBound(&s, n) + 16);
    s.next_in = const_cast<unsigned char *>(raw);
    s.avail_in = static_cast<uInt>(n);
    s.next_out = out.data();
    s.avail_out = static_cast<uInt>(out.size());
    const int ret = deflate(&s, Z_SYNC_FLUSH);
    const bool ok = ret == Z_OK && s.avail_in == 0 && s.avail_out > 0;
    out.resize(out.size() - s.avail_out);
    deflateEnd(&s);
    return ok;
}

#ifdef HAVE_LIBDEFLATE
struct CompressorFree {
    void operator()(libdeflate_compressor *c) const { libdeflate_free_compressor(c); }
};

/* Turns a whole raw deflate stream of n bytes into a segment ending in a sync flush: the
 * final flag of its last block cleared, an empty stored block appended.  The stream is
 * inflated block by block to find where its last block starts; false when it does not
 * inflate to exactly `raw` bytes. */
bool Unfinish(std::vector<unsigned char> &seg, size_t n, size_t raw)
{
    z_stream s{};
    if (inflateInit2(&s, -15) != Z_OK)
        return false;
    static thread_local unsigned char scratch[1 << 16];
    s.next_in = seg.data();
    s.avail_in = static_cast<uInt>(n);
    size_t produced = 0;
    uint64_t lastBlock = 0;     /* bit position of the last block's header */
    bool lost = false;          /* a block boundary whose bit position is not known */
    int ret;
    do {
        s.next_out = scratch;
        s.avail_out = sizeof scratch;
        ret = inflate(&s, Z_BLOCK);
        produced += sizeof scratch - s.avail_out;
        const int spare = s.data_type & 63;
        if (ret == Z_OK && (s.data_type & 128) && !(s.data_type & 64)) {
            lost = lost || spare >= 8;
            lastBlock = uint64_t{n - s.avail_in} * 8 - spare;
        }
    } while (ret == Z_OK && (s.avail_in > 0 || s.avail_out == 0));
    const int unused = s.data_type & 63;
    inflateEnd(&s);
    if (ret != Z_STREAM_END || s.avail_in != 0 || produced != raw || unused >= 8 || lost)
        return false;
    seg.resize(n);
    seg[lastBlock / 8] &= static_cast<unsigned char>(~(1u << (lastBlock % 8)));
    seg[n - 1] &= static_cast<unsigned char>(0xFF >> unused);
    if (unused < 3)     /* the stored block's three header bits spill into a new byte */
        seg.push_back(0);
    for (unsigned char c : {0x00, 0x00, 0xFF, 0xFF})
        seg.push_back(c);
    return true;
}
#endif

class Segmenter {
public:
    explicit Segmenter(int level) : level_(level) {}

    bool Compress(const unsigned char *raw, size_t n, std::vector<unsigned char> &out)
    {
#ifdef HAVE_LIBDEFLATE
        if (!compressor_)
            compressor_.reset(libdeflate_alloc_compressor(level_ < 0 ? 6 : level_));
        if (compressor_) {
            out.resize(libdeflate_deflate_compress_bound(compressor_.get(), n) + 8);
            const size_t m =
                libdeflate_deflate_compress(compressor_.get(), raw, n, out.data(), out.size());
            if (m > 0 && Unfinish(out, m, n))
                return true;
        }
#endif
        return ZlibSegment(raw, n, level_, out);
    }

private:
    int level_;
#ifdef HAVE_LIBDEFLATE
    std::unique_ptr<libdeflate_compressor, CompressorFree> compressor_;
#endif
};

/* The second byte of the zlib header, as libdeflate and zlib give it for the level. */
unsigned char ZlibFlags(int level)
{
    if (level < 0 || level == 6)
        return 0x9C;
    return level < 2 ? 0x01 : level < 6 ? 0x5E : 0xDA;
}

} // namespace

namespace pngw {

bool WriteBanded(const std::string &name, int width, int height, int level, const Encoded &enc,
                 int bandRows, const std::vector<unsigned char> &previous,
                 std::vector<unsigned char> &next, int *compressed)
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
    Segmenter segmenter(level);
    int fresh = 0;
    for (uint32_t i = 0; i < count; i++) {
        const size_t first = size_t{i} * bandRows;
        const size_t rows = std::min<size_t>(bandRows, height - first);
        const unsigned char *raw = enc.rows.data() + first * enc.stride;
        const size_t n = rows * enc.stride;
        Band &b = bands[i];
        b.raw = static_cast<uint32_t>(n);
        b.adler = static_cast<uint32_t>(adler32(1L, raw, static_cast<uInt>(n)));
        b.crc = static_cast<uint32_t>(crc32(0L, raw, static_cast<uInt>(n)));
        if (!old.empty() && old[i].raw == b.raw && old[i].adler == b.adler &&
            old[i].crc == b.crc) {
            b.kept = old[i].kept;
            b.keptSize = old[i].keptSize;
            continue;
        }
        if (!segmenter.Compress(raw, n, b.segment)) {
            ReportWrite(name, "compression failed");
            return false;
        }
        fresh++;
    }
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
