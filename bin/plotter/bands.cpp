/* The band file beside the cache ("<cache>.bands"): the compressed bands of the picture and
 * the thumbnail the last run wrote, with the check values of their rows, so that a run
 * compresses again only the bands whose pixels changed; and the means of the picture's rows
 * under their keys, so that a run works out again only those of rows that changed.  It holds nothing the pictures
 * depend on: a band is reused only when its rows are the same, and a file that is missing,
 * damaged or of another picture costs one whole compression and is then written anew.
 *
 * Layout: "HLBANDS2", then for the picture, the thumbnail and the means a little-endian
 * 32-bit length and that many bytes: the drawing layer's band records, then 12 bytes a
 * mean (its key, 64 bits, and the float's bits, little-endian). */
#include "bands.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "heli_internal.h"
#include "safefile.h"

namespace {

constexpr char kMagic[8] = {'H', 'L', 'B', 'A', 'N', 'D', 'S', '2'};
/* A larger file is not ours: it is not read. */
constexpr off_t kMaxBandFile = off_t{256} << 20;

uint64_t GetLe(const unsigned char *p, int bytes)
{
    uint64_t v = 0;
    for (int i = bytes - 1; i >= 0; i--)
        v = v << 8 | p[i];
    return v;
}

void PutLe(std::vector<unsigned char> &out, uint64_t v, int bytes)
{
    for (int i = 0; i < bytes; i++)
        out.push_back((unsigned char)(v >> (8 * i)));
}

bool TakeRecord(const std::vector<unsigned char> &file, size_t &at,
                std::vector<unsigned char> &record)
{
    if (file.size() - at < 4)
        return false;
    const size_t n = (size_t)GetLe(file.data() + at, 4);
    at += 4;
    if (n > file.size() - at)
        return false;
    record.assign(file.begin() + (long)at, file.begin() + (long)(at + n));
    at += n;
    return true;
}

void PutRecord(std::vector<unsigned char> &file, const std::vector<unsigned char> &record)
{
    PutLe(file, record.size(), 4);
    file.insert(file.end(), record.begin(), record.end());
}

std::vector<KeptMean> ParseMeans(const std::vector<unsigned char> &bytes)
{
    std::vector<KeptMean> means;
    if (bytes.size() % 12 != 0)
        return means;
    for (size_t at = 0; at < bytes.size(); at += 12) {
        const uint32_t bits = (uint32_t)GetLe(bytes.data() + at + 8, 4);
        KeptMean m{GetLe(bytes.data() + at, 8), 0};
        memcpy(&m.mean, &bits, sizeof bits);
        means.push_back(m);
    }
    return means;
}

std::vector<unsigned char> FormatMeans(const std::vector<KeptMean> &means)
{
    std::vector<unsigned char> bytes;
    for (const KeptMean &m : means) {
        uint32_t bits;
        memcpy(&bits, &m.mean, sizeof bits);
        PutLe(bytes, m.key, 8);
        PutLe(bytes, bits, 4);
    }
    return bytes;
}

/* The whole file at path when it is a regular file of at most kMaxBandFile bytes. */
bool ReadSmallFile(const std::string &path, std::vector<unsigned char> &file)
{
    heli::Fd fd(OpenRegular(path, O_RDONLY));
    struct stat st;
    if (!fd.ok() || ::fstat(fd.get(), &st) != 0 || st.st_size > kMaxBandFile)
        return false;
    file.resize((size_t)st.st_size);
    return ReadFully(fd.get(), file.data(), file.size()) == file.size();
}

} // namespace

bool WriteBeside(const std::string &path, const std::vector<unsigned char> &file,
                 const char *what)
{
    FileTarget target;
    std::string why;
    if (!ResolveTarget(path, target, why)) {
        fprintf(stderr, "helicorder: %s %s refused: %s\n", what, path.c_str(), why.c_str());
        return false;
    }
    std::string temp;
    heli::Fd fd(CreateTemporary(target.path, target.exists ? &target.st : nullptr, temp));
    bool written = fd.ok() && WriteFully(fd.get(), file.data(), file.size());
    int error = errno;
    if (fd.ok() && !fd.Close() && written) {
        written = false;
        error = errno;
    }
    if (written && ::rename(temp.c_str(), target.path.c_str()) != 0) {
        written = false;
        error = errno;
    }
    if (!written) {
        fprintf(stderr, "helicorder: %s %s not written: %s\n", what, path.c_str(),
                strerror(error));
        if (!temp.empty())
            ::unlink(temp.c_str());
    }
    return written;
}

namespace {

constexpr char kPixelMagic[8] = {'H', 'L', 'P', 'I', 'X', 'E', 'L', '3'};
/* Magic, width, height, grey (up to kSameAt), font, layered, words, begtime, the scale's
 * key, counts and ratio, the picture's band record, lines (at kLinesAt), state (at kStateAt), then the keys, the
 * pixels and the tail: a byte a row (drawn over), the thumbnail's width and height (32
 * bits each), grey, and its pixels. */
constexpr size_t kSameAt = 8 + 4 + 4 + 1;
constexpr size_t kLinesAt = kSameAt + 1 + 1 + 8 + 8 + 8 + 8 + 4 + 4;
constexpr size_t kStateAt = kLinesAt + 4;
constexpr size_t kPixelHead = kStateAt + 1;
constexpr unsigned char kWhole = 1, kChanging = 0;

template <class T>
T FromBits(uint64_t bits)
{
    T v;
    memcpy(&v, &bits, sizeof v);
    return v;
}

template <class T>
uint64_t BitsOf(T v)
{
    uint64_t bits = 0;
    memcpy(&bits, &v, sizeof v);
    return bits;
}

/* All n bytes from the offset on; false when fewer came. */
bool ReadAt(int fd, unsigned char *buf, size_t n, size_t offset)
{
    for (size_t done = 0; done < n;) {
        const ssize_t got = ::pread(fd, buf + done, n - done, (off_t)(offset + done));
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            return false;
        done += (size_t)got;
    }
    return true;
}

size_t PixelBytes(const KeptPicture &picture)
{
    return (size_t)picture.width * (size_t)picture.height * (picture.grey ? 2 : 6);
}

constexpr size_t kThumbHead = 4 + 4 + 1;

size_t ThumbBytes(int width, int height, bool grey)
{
    return (size_t)width * (size_t)height * (grey ? 2 : 6);
}

/* What follows the pixels. */
std::vector<unsigned char> PixelTail(const KeptPicture &picture)
{
    std::vector<unsigned char> tail((size_t)picture.height, 0);
    for (size_t y = 0; y < tail.size() && y < picture.drawnOver.size(); y++)
        tail[y] = picture.drawnOver[y] ? 1 : 0;
    const bool thumb = picture.thumbWidth > 0 && picture.thumbHeight > 0 &&
                       picture.thumb.size() == ThumbBytes(picture.thumbWidth, picture.thumbHeight,
                                                          picture.thumbGrey);
    PutLe(tail, thumb ? (uint64_t)picture.thumbWidth : 0, 4);
    PutLe(tail, thumb ? (uint64_t)picture.thumbHeight : 0, 4);
    tail.push_back(picture.thumbGrey ? 1 : 0);
    if (thumb)
        tail.insert(tail.end(), picture.thumb.begin(), picture.thumb.end());
    return tail;
}

/* The head and the keys of the picture file. */
std::vector<unsigned char> PixelHead(const KeptPicture &picture, unsigned char state)
{
    std::vector<unsigned char> file(kPixelMagic, kPixelMagic + sizeof kPixelMagic);
    const uint64_t beg = BitsOf(picture.begtime);
    PutLe(file, (uint64_t)picture.width, 4);
    PutLe(file, (uint64_t)picture.height, 4);
    file.push_back(picture.grey ? 1 : 0);
    file.push_back(picture.font ? 1 : 0);
    file.push_back(picture.layered ? 1 : 0);
    PutLe(file, picture.words, 8);
    PutLe(file, beg, 8);
    PutLe(file, picture.scaleKey, 8);
    PutLe(file, BitsOf(picture.scaleCounts), 8);
    PutLe(file, BitsOf(picture.scaleRatio), 4);
    PutLe(file, picture.pictureRecord, 4);
    PutLe(file, picture.keys.size(), 4);
    file.push_back(state);
    for (UINT64 key : picture.keys)
        PutLe(file, key, 8);
    return file;
}

} // namespace

std::string BandFilePath(const std::string &cachePath)
{
    return cachePath.empty() ? std::string() : cachePath + ".bands";
}

BandRecords ReadBandFile(const std::string &path)
{
    BandRecords out;
    std::vector<unsigned char> file;
    if (!ReadSmallFile(path, file) || file.size() < sizeof kMagic || memcmp(file.data(), kMagic, sizeof kMagic) != 0)
        return out;
    size_t at = sizeof kMagic;
    std::vector<unsigned char> means;
    if (!TakeRecord(file, at, out.picture) || !TakeRecord(file, at, out.thumbnail) ||
        !TakeRecord(file, at, means) || at != file.size())
        return BandRecords();
    out.means = ParseMeans(means);
    return out;
}

bool WriteBandFile(const std::string &path, const BandRecords &records)
{
    std::vector<unsigned char> file(kMagic, kMagic + sizeof kMagic);
    PutRecord(file, records.picture);
    PutRecord(file, records.thumbnail);
    PutRecord(file, FormatMeans(records.means));
    return WriteBeside(path, file, "band file");
}

std::string PixelFilePath(const std::string &cachePath)
{
    return cachePath.empty() ? std::string() : cachePath + ".pixels";
}

bool ReadPixelFile(const std::string &path, KeptPicture &picture)
{
    /* The head and keys first, then the pixels straight into their place. */
    heli::Fd fd(OpenRegular(path, O_RDONLY));
    struct stat st;
    unsigned char head[kPixelHead];
    if (!fd.ok() || ::fstat(fd.get(), &st) != 0 || st.st_size > kMaxBandFile ||
        ReadFully(fd.get(), head, sizeof head) != sizeof head ||
        memcmp(head, kPixelMagic, sizeof kPixelMagic) != 0 || head[kStateAt] != kWhole)
        return false;
    const size_t size = (size_t)st.st_size;
    const unsigned char *p = head + sizeof kPixelMagic;
    KeptPicture out;
    out.width = (int)GetLe(p, 4);
    out.height = (int)GetLe(p + 4, 4);
    out.grey = p[8] != 0;
    out.font = p[9] != 0;
    out.layered = p[10] != 0;
    out.words = GetLe(p + 11, 8);
    out.begtime = FromBits<REAL64>(GetLe(p + 19, 8));
    out.scaleKey = GetLe(p + 27, 8);
    out.scaleCounts = FromBits<REAL64>(GetLe(p + 35, 8));
    out.scaleRatio = FromBits<REAL32>(GetLe(p + 43, 4));
    out.pictureRecord = (UINT32)GetLe(p + 47, 4);
    const size_t lines = (size_t)GetLe(head + kLinesAt, 4);
    if (out.width <= 0 || out.height <= 0 || size < kPixelHead || lines > size / 8 ||
        size - kPixelHead < lines * 8 + PixelBytes(out) + (size_t)out.height + kThumbHead)
        return false;
    std::vector<unsigned char> keys(lines * 8);
    out.pixels.resize(PixelBytes(out));
    std::vector<unsigned char> over((size_t)out.height + kThumbHead);
    const size_t tailAt = kPixelHead + keys.size() + out.pixels.size();
    if (!ReadAt(fd.get(), keys.data(), keys.size(), kPixelHead) ||
        !ReadAt(fd.get(), out.pixels.data(), out.pixels.size(), kPixelHead + keys.size()) ||
        !ReadAt(fd.get(), over.data(), over.size(), tailAt))
        return false;
    for (size_t i = 0; i < lines; i++)
        out.keys.push_back(GetLe(keys.data() + 8 * i, 8));
    out.drawnOver.assign(over.begin(), over.begin() + out.height);
    const unsigned char *t = over.data() + out.height;
    const uint64_t thumbWidth = GetLe(t, 4), thumbHeight = GetLe(t + 4, 4);
    out.thumbGrey = t[8] != 0;
    if (thumbWidth > (uint64_t)kMaxSide || thumbHeight > (uint64_t)kMaxSide)
        return false;
    out.thumbWidth = (int)thumbWidth;
    out.thumbHeight = (int)thumbHeight;
    out.thumb.resize(ThumbBytes(out.thumbWidth, out.thumbHeight, out.thumbGrey));
    if (size != tailAt + over.size() + out.thumb.size() ||
        !ReadAt(fd.get(), out.thumb.data(), out.thumb.size(), tailAt + over.size()))
        return false;
    picture = std::move(out);
    return true;
}

bool WritePixelFile(const std::string &path, const KeptPicture &picture)
{
    std::vector<unsigned char> file = PixelHead(picture, kWhole);
    file.insert(file.end(), picture.pixels.begin(), picture.pixels.end());
    const std::vector<unsigned char> tail = PixelTail(picture);
    file.insert(file.end(), tail.begin(), tail.end());
    return WriteBeside(path, file, "picture file");
}

bool UpdatePixelFile(const std::string &path, const KeptPicture &picture,
                     const std::vector<char> &changed)
{
    const std::vector<unsigned char> head = PixelHead(picture, kWhole);
    const std::vector<unsigned char> tail = PixelTail(picture);
    const size_t rowBytes = PixelBytes(picture) / (size_t)std::max(picture.height, 1);
    heli::Fd fd(OpenRegular(path, O_RDWR));
    struct stat st;
    std::vector<unsigned char> old(kPixelHead);
    if (!fd.ok() || ::fstat(fd.get(), &st) != 0 ||
        (size_t)st.st_size != head.size() + picture.pixels.size() + tail.size() ||
        picture.pixels.size() != PixelBytes(picture) ||
        changed.size() != (size_t)picture.height ||
        ReadFully(fd.get(), old.data(), old.size()) != old.size() ||
        memcmp(old.data(), head.data(), kSameAt) != 0 || old[kStateAt] != kWhole ||
        memcmp(old.data() + kLinesAt, head.data() + kLinesAt, 4) != 0)
        return false;
    /* Marked as being changed first: a run that dies half-way leaves a file no run uses. */
    const unsigned char changing = kChanging;
    if (::pwrite(fd.get(), &changing, 1, (off_t)kStateAt) != 1)
        return false;
    for (size_t row = 0; row < changed.size();) {
        if (!changed[row]) {
            row++;
            continue;
        }
        size_t end = row;
        while (end < changed.size() && changed[end])
            end++;
        const size_t at = row * rowBytes, n = (end - row) * rowBytes;
        if (::pwrite(fd.get(), picture.pixels.data() + at, n, (off_t)(head.size() + at)) !=
            (ssize_t)n)
            return false;
        row = end;
    }
    const off_t tailAt = (off_t)(head.size() + picture.pixels.size());
    return ::pwrite(fd.get(), tail.data(), tail.size(), tailAt) == (ssize_t)tail.size() &&
           ::pwrite(fd.get(), head.data(), head.size(), 0) == (ssize_t)head.size();
}
