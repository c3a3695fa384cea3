/* The band file beside the cache ("<cache>.bands"): the compressed bands of the picture and
 * the thumbnail the last run wrote, with the check values of their rows, so that a run
 * compresses again only the bands whose pixels changed.  It holds nothing the pictures
 * depend on: a band is reused only when its rows are the same, and a file that is missing,
 * damaged or of another picture costs one whole compression and is then written anew.
 *
 * Layout: "HLBANDS1", then for the picture and for the thumbnail a little-endian 32-bit
 * length and that many bytes of the drawing layer's band record. */
#include "bands.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "heli_internal.h"
#include "safefile.h"

namespace {

constexpr char kMagic[8] = {'H', 'L', 'B', 'A', 'N', 'D', 'S', '1'};
/* A larger file is not ours: it is not read. */
constexpr off_t kMaxBandFile = off_t{256} << 20;

bool TakeRecord(const std::vector<unsigned char> &file, size_t &at,
                std::vector<unsigned char> &record)
{
    if (file.size() - at < 4)
        return false;
    const unsigned char *p = file.data() + at;
    const size_t n = size_t{p[0]} | size_t{p[1]} << 8 | size_t{p[2]} << 16 | size_t{p[3]} << 24;
    at += 4;
    if (n > file.size() - at)
        return false;
    record.assign(file.begin() + (long)at, file.begin() + (long)(at + n));
    at += n;
    return true;
}

void PutRecord(std::vector<unsigned char> &file, const std::vector<unsigned char> &record)
{
    const size_t n = record.size();
    for (int i = 0; i < 4; i++)
        file.push_back((unsigned char)(n >> (8 * i)));
    file.insert(file.end(), record.begin(), record.end());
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
    if (!TakeRecord(file, at, out.picture) || !TakeRecord(file, at, out.thumbnail) ||
        at != file.size())
        return BandRecords();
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
