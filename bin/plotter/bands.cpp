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

} // namespace

std::string BandFilePath(const std::string &cachePath)
{
    return cachePath.empty() ? std::string() : cachePath + ".bands";
}

BandRecords ReadBandFile(const std::string &path)
{
    BandRecords out;
    heli::Fd fd(OpenRegular(path, O_RDONLY));
    struct stat st;
    if (!fd.ok() || ::fstat(fd.get(), &st) != 0 || st.st_size > kMaxBandFile)
        return out;
    std::vector<unsigned char> file((size_t)st.st_size);
    if (ReadFully(fd.get(), file.data(), file.size()) != file.size() ||
        file.size() < sizeof kMagic || memcmp(file.data(), kMagic, sizeof kMagic) != 0)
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
    FileTarget target;
    std::string why;
    if (!ResolveTarget(path, target, why)) {
        fprintf(stderr, "helicorder: band file %s refused: %s\n", path.c_str(), why.c_str());
        return false;
    }
    std::vector<unsigned char> file(kMagic, kMagic + sizeof kMagic);
    PutRecord(file, records.picture);
    PutRecord(file, records.thumbnail);
    PutRecord(file, FormatMeans(records.means));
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
        fprintf(stderr, "helicorder: band file %s not written: %s\n", path.c_str(),
                strerror(error));
        if (!temp.empty())
            ::unlink(temp.c_str());
    }
    return written;
}
