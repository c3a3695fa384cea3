/* Kept days (which picture shows a whole day, when it is kept, when it goes) and the
 * newest sample read from a plotter cache. */
#include <cstring>
#include <unistd.h>
#include <nlohmann/json.hpp>

#include "helisite_test_util.h"
#include "plotter.h"
#include "utc_time.h"

using sitetest::ReadText;

namespace {

time_t Utc(int y, int mo, int d, int h, int mi = 0, int s = 0)
{
    return UtcTime(y, mo, d, h, mi, s);
}

} // namespace

/* The days a cycle draws: every finished day within keep without a picture, in the
 * channel's zone, newest first. */
TEST(HelisiteDays, FinishedDaysWithinKeepInTheChannelsZone)
{
    sitetest::ScratchDir dir;
    helisite::Config cfg = sitetest::MustParse(
        "site = www\nkeep = 3\nhelicorder = /bin/true\nchannel sta=UTC chan=BHZ\n"
        "channel sta=TYO chan=BHZ tz=Asia/Tokyo\nchannel sta=NYC chan=BHZ tz=America/New_York\n",
        dir.path().string());
    struct Case {
        size_t channel;
        time_t now;
        std::vector<std::string> dates;
        time_t firstStart, firstEnd;
    } cases[] = {
        {0, Utc(2026, 12, 21, 0, 5), {"2026-12-20", "2026-12-19", "2026-12-18"},
         Utc(2026, 12, 20, 0), Utc(2026, 12, 21, 0)},
        {0, Utc(2026, 12, 20, 23, 59, 59), {"2026-12-19", "2026-12-18", "2026-12-17"},
         Utc(2026, 12, 19, 0), Utc(2026, 12, 20, 0)},
        /* Tokyo, 9 h ahead: at 00:05 UTC its 20th ended at 15:00 UTC */
        {1, Utc(2026, 12, 21, 0, 5), {"2026-12-20", "2026-12-19", "2026-12-18"},
         Utc(2026, 12, 19, 15), Utc(2026, 12, 20, 15)},
        /* New York, 5 h behind: at 03:00 UTC it is still the 20th there; its 17th would be
         * pruned at once (older than keep UTC days), so it is not drawn */
        {2, Utc(2026, 12, 21, 3), {"2026-12-19", "2026-12-18"}, Utc(2026, 12, 19, 5),
         Utc(2026, 12, 20, 5)},
    };
    for (const Case &c : cases) {
        std::vector<helisite::DayToDraw> days =
            helisite::DaysToDraw(cfg, cfg.channels[c.channel], c.now, 10);
        std::vector<std::string> dates;
        for (const helisite::DayToDraw &d : days)
            dates.push_back(d.date);
        EXPECT_EQ(dates, c.dates) << c.channel << " " << c.now;
        ASSERT_FALSE(days.empty());
        EXPECT_EQ(days[0].start, c.firstStart) << c.channel;
        EXPECT_EQ(days[0].end, c.firstEnd) << c.channel;
    }
    /* A day with its pictures is not drawn again; `most` bounds the list. */
    std::filesystem::create_directories(cfg.site + "/days/2026-12-19");
    sitetest::WriteText(cfg.site + "/days/2026-12-19/UTC.BHZ.png", "");
    sitetest::WriteText(cfg.site + "/days/2026-12-19/UTC.BHZ-thumb.png", "");
    std::vector<helisite::DayToDraw> days = helisite::DaysToDraw(cfg, cfg.channels[0], Utc(2026, 12, 21, 0, 5), 10);
    ASSERT_EQ(days.size(), 2u);
    EXPECT_EQ(days[1].date, "2026-12-18");
    EXPECT_EQ(helisite::DaysToDraw(cfg, cfg.channels[0], Utc(2026, 12, 21, 0, 5), 1).size(), 1u);
    cfg.keep = 0;
    EXPECT_TRUE(helisite::DaysToDraw(cfg, cfg.channels[0], Utc(2026, 12, 21, 0, 5), 10).empty());
}

TEST(HelisiteDays, DayPagesLinkTheKeptDaysAndSayWhatIsMissing)
{
    sitetest::ScratchDir dir;
    helisite::Config cfg = sitetest::MustParse(
        "site = www\nkeep = 2\nhelicorder = /bin/true\nchannel sta=ANMO chan=BHZ\n"
        "channel sta=CCM chan=BHZ\n",
        dir.path().string());
    std::string error;
    ASSERT_TRUE(helisite::PrepareFolders(cfg, &error)) << error;
    const helisite::ChannelConfig &ch = cfg.channels[0];
    std::vector<helisite::ChannelState> states(2);
    for (const char *date : {"2026-12-18", "2026-12-19", "2026-12-20"}) {
        sitetest::WritePng(cfg.work + "/pic.png", 10, 6);
        sitetest::WritePng(cfg.work + "/thumb.png", 2, 1);
        ASSERT_TRUE(helisite::KeepDayPicture(cfg, ch, date, cfg.work + "/pic.png", cfg.work + "/thumb.png"));
    }
    ASSERT_TRUE(helisite::SaveDayGap(cfg, ch, "2026-12-19", 3 * 3600 + 120));
    ASSERT_TRUE(helisite::SaveDayGap(cfg, ch, "2026-12-20", 30));
    EXPECT_EQ(helisite::KeptDates(cfg),
              (std::vector<std::string>{"2026-12-18", "2026-12-19", "2026-12-20"}));

    time_t now = Utc(2026, 12, 21, 0, 10);
    ASSERT_TRUE(helisite::WriteSite(cfg, states, now, &error)) << error;
    std::string mid = ReadText(cfg.site + "/day-2026-12-19.html");
    EXPECT_NE(mid.find("href=\"day-2026-12-18.html\" rel=\"prev\""), std::string::npos);
    EXPECT_NE(mid.find("href=\"day-2026-12-20.html\" rel=\"next\""), std::string::npos);
    EXPECT_NE(mid.find("src=\"days/2026-12-19/ANMO.BHZ-thumb.png\""), std::string::npos);
    EXPECT_NE(mid.find("<a class=\"tile alert\""), std::string::npos);
    EXPECT_NE(mid.find("INCOMPLETE: 3 h 2 min of data missing"), std::string::npos) << mid;
    EXPECT_EQ(mid.find("CCM"), std::string::npos) << "a channel without a picture that day";
    /* Half a minute missing is no mark. */
    EXPECT_EQ(ReadText(cfg.site + "/day-2026-12-20.html").find("INCOMPLETE"), std::string::npos);
    EXPECT_NE(ReadText(cfg.site + "/day-2026-12-18.html").find("<span>← previous</span>"),
              std::string::npos);
    std::string page = ReadText(cfg.site + "/ANMO.BHZ.html");
    EXPECT_NE(page.find("href=\"days/2026-12-20/ANMO.BHZ.png\""), std::string::npos);
    EXPECT_EQ(sitetest::CountOf(page, "INCOMPLETE"), 1);
    EXPECT_NE(ReadText(cfg.site + "/index.html").find("href=\"day-2026-12-20.html\""),
              std::string::npos);
    EXPECT_EQ(sitetest::CheckSiteLinks(cfg.site), 6);
    nlohmann::json doc = nlohmann::json::parse(ReadText(cfg.site + "/index.json"));
    ASSERT_EQ(doc["channels"][0]["days"].size(), 3u);
    EXPECT_FALSE(doc["channels"][0]["days"][0].contains("missing_seconds"));
    EXPECT_EQ(doc["channels"][0]["days"][1]["missing_seconds"], 10920);
    EXPECT_EQ(doc["dates"].size(), 3u);

    /* keep = 2: on the 22nd, the 20th and later stay. */
    helisite::PruneDays(cfg, Utc(2026, 12, 22, 0, 10));
    EXPECT_EQ(helisite::KeptDates(cfg), (std::vector<std::string>{"2026-12-20"}));
    ASSERT_TRUE(helisite::WriteSite(cfg, states, now, &error)) << error;
    EXPECT_FALSE(std::filesystem::exists(cfg.site + "/day-2026-12-18.html"));
    EXPECT_EQ(sitetest::CheckSiteLinks(cfg.site), 4);
}

TEST(HelisiteCache, NewestSampleFromWholeRecordsOnly)
{
    sitetest::ScratchDir dir;
    std::string path = dir / "x.cache";
    auto record = [](double tbeg, float sint, int32_t n, int32_t claimed) {
        DATAHEAD h;
        memset(&h, 0, sizeof h);
        memcpy(h.sta, "ANMO", 4);
        h.sint = sint;
        h.tbeg = tbeg;
        h.ncounts = claimed;
        std::string bytes((const char *)&h, sizeof h);
        bytes.append((size_t)n * 4, '\0');
        return bytes;
    };
    struct Case {
        std::string file;
        double newest;
    } cases[] = {
        {"", -1},
        {record(1000, 0.5f, 10, 10), 1004.5},
        {record(1000, 0.5f, 10, 10) + record(2000, 1, 3, 3), 2002},
        /* newest first in the file is still the newest */
        {record(2000, 1, 3, 3) + record(1000, 0.5f, 10, 10), 2002},
        /* a cut record, a count past the end, a negative count, a bad interval */
        {record(1000, 0.5f, 10, 10) + record(2000, 1, 2, 3), 1004.5},
        {record(1000, 0.5f, 10, 10) + record(2000, 1, 0, 2000000000), 1004.5},
        {record(1000, 0.5f, 10, 10) + record(2000, 1, 0, -5), 1004.5},
        {record(1000, 0.5f, 10, 10) + record(2000, 0, 3, 3), 1004.5},
        {record(1000, 0.5f, 10, 10) + std::string(17, 'x'), 1004.5},
        {record(1000, 0.5f, 0, 0), -1},
    };
    for (const Case &c : cases) {
        sitetest::WriteText(path, c.file);
        EXPECT_DOUBLE_EQ(helisite::NewestSample(path), c.newest) << c.file.size();
    }
    EXPECT_EQ(helisite::NewestSample(dir / "missing"), -1);
    /* A time no calendar holds is no sample time. */
    sitetest::WriteText(path, record(1000, 1, 2, 2) + record(1e300, 1, 2, 2));
    EXPECT_DOUBLE_EQ(helisite::NewestSample(path), 1001);

    /* The seconds a span misses, from the cache's oldest sample on. */
    struct Gap {
        std::string file;
        double from, to, missing;
    } gaps[] = {
        {record(1000, 1, 100, 100), 1000, 1100, 0},
        {record(1000, 1, 100, 100), 1000, 1200, 100},
        {record(1000, 1, 10, 10) + record(1050, 1, 50, 50), 1000, 1100, 40},
        /* overlapping records count once, the order of the file does not matter */
        {record(1050, 1, 50, 50) + record(1000, 1, 60, 60), 1000, 1100, 0},
        /* before the oldest sample nothing is known */
        {record(1000, 1, 10, 10), 500, 1100, 90},
        {record(1000, 1, 10, 10), 0, 900, -1},
        {"", 0, 900, -1},
    };
    for (const Gap &g : gaps) {
        sitetest::WriteText(path, g.file);
        EXPECT_DOUBLE_EQ(helisite::MissingSeconds(path, g.from, g.to), g.missing) << g.from << " " << g.to;
    }
}
