// Data request allocators, defaults, clearing, field access and search.
#include <errno.h>
#include <string.h>

#include <memory>

#include <gtest/gtest.h>

#include "tav.h"

namespace {

// Checks time-window and sequence-number requests from allocation through clearing to lookup.
// Requests the tests allocate are held in a unique_ptr whose deleter calls tavFreeDataRequest, so
// an ASSERT that leaves a test early still releases them. A specifier string becomes nreq entries
// behind req.twind or req.seqno according to the request's type, and the lookups answer with a
// pointer into that same array. Null arguments and wrong request types are told from a plain miss
// by errno, which is why the tests set it to 0 first.
struct RequestDeleter {
    void operator()(TAV_DATA_REQUEST *req) const { tavFreeDataRequest(req); }
};
using Request = std::unique_ptr<TAV_DATA_REQUEST, RequestDeleter>;

// Shared by the clear and the init checks, so that both calls are held to one and the same
// starting state.
void ExpectFreshlyInitialised(const TAV_DATA_REQUEST *req)
{
    EXPECT_EQ(req->type, (UINT32) TAV_REQUEST_TYPE_UNDEF);
    EXPECT_EQ(req->policy, (UINT32) TAV_POLICY_MIN_GAP);
    EXPECT_EQ(req->format, (UINT32) TAV_FORMAT_GENERIC);
    EXPECT_EQ(req->compress, (UINT32) TAV_COMP_GZIP);
    EXPECT_EQ(req->options, 0u);
    EXPECT_EQ(req->nreq, 0u);
    EXPECT_EQ(req->req.twind, nullptr);
    EXPECT_EQ(req->req.seqno, nullptr);
    EXPECT_EQ(req->slist.count, 0u);
    // Count and first node are checked apart: a list whose count was reset while its nodes stayed
    // linked would pass the line above.
    EXPECT_EQ(listFirstNode(const_cast<LNKLST *>(&req->slist)), nullptr);
}

TEST(DataRequest, DefaultRequestIsEveryStreamFromNewestForEver)
{
    Request req(tavAllocDefaultDataRequest());
    ASSERT_NE(req, nullptr);
    EXPECT_EQ(req->type, (UINT32) TAV_REQUEST_TYPE_TWIND);
    EXPECT_EQ(req->policy, (UINT32) TAV_POLICY_MIN_GAP);
    EXPECT_EQ(req->format, (UINT32) TAV_FORMAT_GENERIC);
    EXPECT_EQ(req->compress, (UINT32) TAV_COMP_GZIP);
    EXPECT_EQ(req->options, 0u);
    ASSERT_EQ(req->nreq, 1u);
    EXPECT_EQ(req->req.seqno, nullptr);
    const TAV_TWIND_REQUEST &entry = req->req.twind[0];
    EXPECT_STREQ(entry.name.sta, "*");
    EXPECT_STREQ(entry.name.chn, "*");
    EXPECT_STREQ(entry.name.loc, "*");
    // Both bounds are marker values, not real times; the pack tests show them on the wire as -3.0
    // and -4.0.
    EXPECT_EQ(entry.beg, TAV_NEWEST_TIME);
    EXPECT_EQ(entry.end, TAV_KEEPUP_TIME);
}

TEST(DataRequest, SimpleRequestHasOneEntryPerName)
{
    Request one(tavAllocSimpleDataRequest(100.0, 200.0, "+pfo.bhz.00"));
    ASSERT_NE(one, nullptr);
    ASSERT_EQ(one->nreq, 1u);
    EXPECT_STREQ(one->req.twind[0].name.sta, "pfo");
    EXPECT_EQ(one->req.twind[0].beg, 100.0);
    EXPECT_EQ(one->req.twind[0].end, 200.0);

    Request two(tavAllocSimpleDataRequest(1.0, 2.0, "pfo.bhz.00+pfo.bhn.00"));
    ASSERT_NE(two, nullptr);
    ASSERT_EQ(two->nreq, 2u);
    EXPECT_STREQ(two->req.twind[0].name.chn, "bhz");
    EXPECT_STREQ(two->req.twind[1].name.chn, "bhn");

    // A missing location becomes two blanks, not an empty string.
    Request noloc(tavAllocSimpleDataRequest(1.0, 2.0, "pfo.bhz"));
    ASSERT_NE(noloc, nullptr);
    EXPECT_STREQ(noloc->req.twind[0].name.loc, "  ");

    // Fields that are too long are cut, not refused: station to 7 characters, channel to 3,
    // location to 2.
    Request cut(tavAllocSimpleDataRequest(1.0, 2.0, "longstation.bhzz.001"));
    ASSERT_NE(cut, nullptr);
    EXPECT_STREQ(cut->req.twind[0].name.sta, "longsta");
    EXPECT_STREQ(cut->req.twind[0].name.chn, "bhz");
    EXPECT_STREQ(cut->req.twind[0].name.loc, "00");

    // An empty specifier is a valid request with no entries, whereas a name without a channel,
    // further down, fails.
    Request empty(tavAllocSimpleDataRequest(1.0, 2.0, ""));
    ASSERT_NE(empty, nullptr);
    EXPECT_EQ(empty->type, (UINT32) TAV_REQUEST_TYPE_TWIND);
    EXPECT_EQ(empty->nreq, 0u);

    EXPECT_EQ(tavAllocSimpleDataRequest(1.0, 2.0, "pfo"), nullptr);
    // One bad name spoils the request as a whole; the good first entry is not handed out alone.
    EXPECT_EQ(tavAllocSimpleDataRequest(1.0, 2.0, "pfo.bhz.00+xyz"), nullptr);
}

TEST(DataRequest, DefaultSeqnoRequest)
{
    Request req(tavAllocDefaultSeqnoRequest());
    ASSERT_NE(req, nullptr);
    EXPECT_EQ(req->type, (UINT32) TAV_REQUEST_TYPE_SEQNO);
    EXPECT_EQ(req->format, (UINT32) TAV_FORMAT_NATIVE);
    ASSERT_EQ(req->nreq, 1u);
    EXPECT_EQ(req->req.twind, nullptr);
    EXPECT_STREQ(req->req.seqno[0].site, "*");
    EXPECT_EQ(req->req.seqno[0].beg.signature, 0xFFFFFFFEu);
    EXPECT_EQ(req->req.seqno[0].end.signature, 0xFFFFFFFDu);
}

TEST(DataRequest, SimpleSeqnoRequestTakesGivenOrDefaultBounds)
{
    TAV_SEQNO beg = {0x1234, 99};
    // The two bounds are independent: the given beg is used while the null end falls back to the
    // default. The site "averylongsite" is cut to 7 characters.
    Request req(tavAllocSimpleSeqnoRequest(&beg, NULL, "anmo+averylongsite"));
    ASSERT_NE(req, nullptr);
    ASSERT_EQ(req->nreq, 2u);
    EXPECT_STREQ(req->req.seqno[1].site, "averylo");
    EXPECT_EQ(req->req.seqno[0].beg.signature, 0x1234u);
    EXPECT_EQ(req->req.seqno[0].beg.counter, 99u);
    EXPECT_EQ(req->req.seqno[1].end.signature, TAV_DEFAULT_END_SEQNO.signature);
}

TEST(DataRequest, ClearLeavesAFreshRequestAndFreeReturnsNull)
{
    Request req(tavAllocSimpleDataRequest(1.0, 2.0, "pfo.bhz.00+pfo.bhn.00"));
    ASSERT_NE(req, nullptr);
    TAV_STREAM_NAME name;
    memset(&name, 0, sizeof(name));
    // A list node and a non-zero option give the clear something to undo beyond the entry array.
    ASSERT_TRUE(listAppend(&req->slist, &name, sizeof(name)));
    tavSetDatreqOptions(req.get(), 7);
    tavClearDataRequest(req.get());
    ExpectFreshlyInitialised(req.get());

    // Left without a value on purpose, so the init must set each checked field itself.
    TAV_DATA_REQUEST local;
    tavInitDataRequest(&local);
    ExpectFreshlyInitialised(&local);

    // release() gives up ownership first; otherwise the deleter would free the same request again
    // at the end of the test.
    EXPECT_EQ(tavFreeDataRequest(req.release()), nullptr);
    EXPECT_EQ(tavFreeDataRequest(NULL), nullptr);
    tavClearDataRequest(NULL);
    tavInitDataRequest(NULL);
}

TEST(DataRequest, SettersAndGetters)
{
    Request req(tavAllocDefaultDataRequest());
    ASSERT_NE(req, nullptr);
    tavSetDatreqType(req.get(), 1);
    tavSetDatreqPolicy(req.get(), 3);
    tavSetDatreqFormat(req.get(), 2);
    tavSetDatreqCompress(req.get(), TAV_COMP_ZUN);
    tavSetDatreqOptions(req.get(), 0xABCD);
    EXPECT_EQ(req->type, 1u);
    EXPECT_EQ(req->policy, 3u);
    EXPECT_EQ(req->format, 2u);
    EXPECT_EQ(tavGetDatreqCompress(req.get()), (UINT32) TAV_COMP_ZUN);
    EXPECT_EQ(tavGetDatreqOptions(req.get()), 0xABCDu);

    tavSetDatreqCompress(NULL, 1);  // ignored
    // 0 is also a legitimate options value, so only errno tells a null request from a real answer.
    errno = 0;
    EXPECT_EQ(tavGetDatreqCompress(NULL), 0u);
    EXPECT_EQ(errno, EINVAL);
    errno = 0;
    EXPECT_EQ(tavGetDatreqOptions(NULL), 0u);
    EXPECT_EQ(errno, EINVAL);
}

TEST(DataRequest, LocateFindsTheFirstExactMatch)
{
    Request req(tavAllocSimpleDataRequest(1.0, 2.0, "pfo.bhz.00+*.bhz.00+pfo.bhz.00"));
    ASSERT_NE(req, nullptr);
    TAV_STREAM_NAME target;
    memset(&target, 0, sizeof(target));
    tavStaChnLocToStreamName("pfo", "bhz", "00", &target);  // chnloc set: not compared
    // Entries 0 and 2 carry the same name; comparing addresses proves that the first one is
    // returned.
    EXPECT_EQ(tavLocateTwindRequest(&target, req.get()), &req->req.twind[0]);

    // The "*" is compared as plain text here, so it finds the entry spelled "*" and not entry 0.
    tavStaChnLocToStreamName("*", "bhz", "00", &target);
    EXPECT_EQ(tavLocateTwindRequest(&target, req.get()), &req->req.twind[1]);
    tavStaChnLocToStreamName("xyz", "bhz", "00", &target);
    // A miss leaves errno at 0, while bad arguments set EINVAL; callers need this to tell the two
    // nulls apart.
    errno = 0;
    EXPECT_EQ(tavLocateTwindRequest(&target, req.get()), nullptr);
    EXPECT_EQ(errno, 0);

    Request only(tavAllocSimpleDataRequest(1.0, 2.0, "pfo.bhz.00"));
    tavStaChnLocToStreamName("*", "bhz", "00", &target);
    EXPECT_EQ(tavLocateTwindRequest(&target, only.get()), nullptr);  // no wildcards

    EXPECT_EQ(tavLocateTwindRequest(NULL, req.get()), nullptr);
    EXPECT_EQ(errno, EINVAL);
    // A sequence-number request has a null req.twind, so its type has to be refused before a
    // search starts.
    Request seqno(tavAllocDefaultSeqnoRequest());
    errno = 0;
    EXPECT_EQ(tavLocateTwindRequest(&target, seqno.get()), nullptr);
    EXPECT_EQ(errno, EINVAL);
}

TEST(DataRequest, LocateSeqnoBySite)
{
    // The repeated site at index 2 shows that the first match wins here as well.
    Request req(tavAllocSimpleSeqnoRequest(NULL, NULL, "anmo+pfo+anmo"));
    ASSERT_NE(req, nullptr);
    EXPECT_EQ(tavLocateSeqnoRequest("anmo", req.get()), &req->req.seqno[0]);
    EXPECT_EQ(tavLocateSeqnoRequest("pfo", req.get()), &req->req.seqno[1]);
    EXPECT_EQ(tavLocateSeqnoRequest("xyz", req.get()), nullptr);
    errno = 0;
    EXPECT_EQ(tavLocateSeqnoRequest(NULL, req.get()), nullptr);
    EXPECT_EQ(errno, EINVAL);
    Request twind(tavAllocDefaultDataRequest());
    errno = 0;
    EXPECT_EQ(tavLocateSeqnoRequest("anmo", twind.get()), nullptr);
    EXPECT_EQ(errno, EINVAL);
}

}  // namespace
