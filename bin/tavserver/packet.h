/* Generic time-series packets: the 64-byte header and the samples in the format asked for. */
#ifndef TAVSERVER_PACKET_H
#define TAVSERVER_PACKET_H

#include <vector>

#include "plan.h"
#include "stdtypes.h"
#include "tav.h"

struct PacketFormat {
    UINT8 comp = TAV_COMP_NONE;         /* TAV_COMP_ZUN or TAV_COMP_NONE */
    UINT8 type = TAV_TYPE_INT32;        /* TAV_TYPE_INT32 or TAV_TYPE_INT16 */
    UINT8 order = TAV_ORDER_BIG_ENDIAN;
};

PacketFormat PacketFormatFor(const RequestPlan &plan);
/* Most samples one packet of this format can carry and still fit the client's buffer. */
UINT32 MaxPacketSamples(const PacketFormat &format);
/* Fills `out` with the payload of one TAV_RUVE_GENERIC_TS frame holding the n samples
 * from index `first` (n is cut to MaxPacketSamples), `shift` seconds after their grid
 * times (StreamReader::TimeShift). ZUN falls back to uncompressed for a packet whose values
 * cannot be coded. */
VOID BuildPacket(const TAV_STREAM_NAME &name, const TAV_SRATE &srate, double rate, INT64 first,
                 const INT32 *samples, UINT32 n, PacketFormat format, std::vector<UINT8> *out,
                 double shift = 0.0);
/* The header's byte count of the samples, and a new one in its place. */
UINT32 PacketDataBytes(const std::vector<UINT8> &packet);
VOID SetPacketDataBytes(std::vector<UINT8> *packet, UINT32 nbytes);

#endif /* TAVSERVER_PACKET_H */
