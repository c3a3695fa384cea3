/* Generic time-series packets: the 64-byte header and the samples in the format asked for. */
#include <string.h>

#include "packet.h"
#include "util.h"

namespace {

UINT32 SampleBytes(const PacketFormat &format)
{
    if (format.comp == TAV_COMP_ZUN) return 5;   /* the most a coded value takes */
    return format.type == TAV_TYPE_INT16 ? 2 : 4;
}

INT16 Clip16(INT32 value)
{
    if (value > 32767) return 32767;
    if (value < -32768) return -32768;
    return (INT16) value;
}

/* Uncompressed samples in the byte order of the format. */
UINT32 WritePlain(UINT8 *dest, const INT32 *samples, UINT32 n, const PacketFormat &format)
{
    UINT8 *p = dest;
    for (UINT32 i = 0; i < n; ++i) {
        if (format.type == TAV_TYPE_INT16) {
            p += utilPackINT16(p, Clip16(samples[i]));
        } else {
            p += utilPackINT32(p, samples[i]);
        }
    }
    UINT32 nbytes = (UINT32) (p - dest);
    if (format.order != TAV_ORDER_BIG_ENDIAN) {
        if (format.type == TAV_TYPE_INT16) {
            utilSwapUINT16(dest, (long) n);
        } else {
            utilSwapUINT32(dest, (long) n);
        }
    }
    return nbytes;
}

}  // namespace

PacketFormat PacketFormatFor(const RequestPlan &plan)
{
    PacketFormat format;
    if (plan.compress == TAV_COMP_ZUN) {
        format.comp = TAV_COMP_ZUN;
        return format;
    }
    if (plan.options & TAVSERVER_OPT_INT16) format.type = TAV_TYPE_INT16;
    if (plan.options & TAVSERVER_OPT_LITTLE_ENDIAN) format.order = TAV_ORDER_LITTLE_ENDIAN;
    return format;
}

UINT32 MaxPacketSamples(const PacketFormat &format)
{
    return (TAV_BUFLEN - TAV_PACKED_GENERIC_TSHDR_LEN) / SampleBytes(format);
}

VOID BuildPacket(const TAV_STREAM_NAME &name, const TAV_SRATE &srate, double rate, INT64 first,
                 const INT32 *samples, UINT32 n, PacketFormat format, std::vector<UINT8> *out,
                 double shift)
{
    if (n > MaxPacketSamples(format)) n = MaxPacketSamples(format);
    out->assign(TAV_PACKED_GENERIC_TSHDR_LEN + (size_t) n * SampleBytes(format), 0);
    UINT8 *data = out->data() + TAV_PACKED_GENERIC_TSHDR_LEN;

    UINT32 nbytes = 0xFFFFFFFFu;
    if (format.comp == TAV_COMP_ZUN) {
        nbytes = utilZunCompressINT32(data, samples, n);
        if (nbytes == 0xFFFFFFFFu) format = PacketFormat{};   /* not codable: send it plain */
    }
    if (format.comp != TAV_COMP_ZUN) nbytes = WritePlain(data, samples, n, format);

    TAV_GENERIC_TSHDR hdr;
    tavInitGenericTSHDR(&hdr);
    hdr.name = name;
    hdr.srate = srate;
    hdr.tofs.value = IndexTime(first, rate) + shift;
    hdr.tols.value = IndexTime(first + (n > 0 ? (INT64) n - 1 : 0), rate) + shift;
    hdr.nsamp = n;
    hdr.nbytes = nbytes;
    hdr.desc.comp = format.comp;
    hdr.desc.type = format.type;
    hdr.desc.order = format.order;
    hdr.desc.size = format.type == TAV_TYPE_INT16 ? 2 : 4;
    tavPackGenericTSHDR(out->data(), &hdr);
    out->resize(TAV_PACKED_GENERIC_TSHDR_LEN + nbytes);
}

UINT32 PacketDataBytes(const std::vector<UINT8> &packet)
{
    if (packet.size() < TAV_PACKED_GENERIC_TSHDR_LEN) return 0;
    TAV_GENERIC_TSHDR hdr;
    tavUnpackGenericTSHDR(const_cast<UINT8 *>(packet.data()), &hdr);
    return hdr.nbytes;
}

VOID SetPacketDataBytes(std::vector<UINT8> *packet, UINT32 nbytes)
{
    if (packet->size() < TAV_PACKED_GENERIC_TSHDR_LEN) return;
    TAV_GENERIC_TSHDR hdr;
    tavUnpackGenericTSHDR(packet->data(), &hdr);
    hdr.nbytes = nbytes;
    tavPackGenericTSHDR(packet->data(), &hdr);
}
