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

TEST(HelisiteDays, OnlyAPictureDrawnInHour23ShowsAWholeDay)
{
    struct Case {
        time_t start, end;
        const char *date;
    } cases[] = {
        {Utc(2026, 12, 20, 23, 0, 0), Utc(2026, 12, 20, 23, 0, 5), "2026-12-20"},
        {Utc(2026, 12, 20, 23, 55), Utc(2026, 12, 20, 23, 59, 59), "2026-12-20"},
        {Utc(2026, 12, 31, 23, 30), Utc(2026, 12, 31, 23, 31), "2026-12-31"},
        /* the window of hour 22 starts at 23:00 of the day before */
        {Utc(2026, 12, 20, 22, 59), Utc(2026, 12, 20, 22, 59, 30), ""},
        /* the first hour of a day shows 01:00 of the day before to now */
        {Utc(2026, 12, 21, 0, 5), Utc(2026, 12, 21, 0, 6), ""},
        /* the run crossed midnight: the plotter's clock may have read either day */
        {Utc(2026, 12, 20, 23, 59, 58), Utc(2026, 12, 21, 0, 0, 2), ""},
        {Utc(2026, 12, 20, 22, 59, 58), Utc(2026, 12, 20, 23, 0, 2), ""},
    };
    for (const Case &c : cases)
        EXPECT_EQ(helisite::DayPictureDate(c.start, c.end), c.date) << c.start;
}

TEST(HelisiteDays, DayPictureIsKeptWhenItsDayEndsAndRemovedAfterTheKeptDays)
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
    helisite::ChannelState &st = states[0];
    auto draw = [&](int w) {   /* as a cycle does: the plotter writes new files */
        unlink((cfg.work + "/ANMO.BHZ.new.png").c_str());
        unlink((cfg.work + "/ANMO.BHZ.new-thumb.png").c_str());
        sitetest::WritePng(cfg.work + "/ANMO.BHZ.new.png", w, 6);
        sitetest::WritePng(cfg.work + "/ANMO.BHZ.new-thumb.png", 2, 1);
    };
    /* Two pictures during hour 23: the last one is the day's. */
    for (int w : {10, 11}) {
        draw(w);
        helisite::KeepDayCandidate(cfg, ch, &st, Utc(2026, 12, 18, 23, w), Utc(2026, 12, 18, 23, w));
    }
    draw(12);
    helisite::KeepDayCandidate(cfg, ch, &st, Utc(2026, 12, 19, 0, 1), Utc(2026, 12, 19, 0, 1));
    EXPECT_EQ(st.candidate, "2026-12-18");
    helisite::PromoteDay(cfg, ch, &st, Utc(2026, 12, 18, 23, 59, 59));
    EXPECT_EQ(st.candidate, "2026-12-18") << "kept before its day ended";
    helisite::PromoteDay(cfg, ch, &st, Utc(2026, 12, 19, 0, 5));
    EXPECT_EQ(st.candidate, "");
    EXPECT_EQ(sitetest::DecodePng(cfg.site + "/days/2026-12-18/ANMO.BHZ.png").first, 11u);
    EXPECT_TRUE(std::filesystem::exists(cfg.site + "/days/2026-12-18/ANMO.BHZ-thumb.png"));
    EXPECT_FALSE(std::filesystem::exists(cfg.work + "/ANMO.BHZ.day.png"));

    for (int day : {19, 20}) {
        draw(day);
        helisite::KeepDayCandidate(cfg, ch, &st, Utc(2026, 12, day, 23, 50), Utc(2026, 12, day, 23, 51));
        helisite::PromoteDay(cfg, ch, &st, Utc(2026, 12, day + 1, 0, 0));
    }
    EXPECT_EQ(helisite::KeptDates(cfg),
              (std::vector<std::string>{"2026-12-18", "2026-12-19", "2026-12-20"}));

    /* Pages: date pages with previous and next, the channel's page lists its days. */
    time_t now = Utc(2026, 12, 21, 0, 10);
    ASSERT_TRUE(helisite::WriteSite(cfg, states, now, &error)) << error;
    std::string mid = ReadText(cfg.site + "/day-2026-12-19.html");
    EXPECT_NE(mid.find("href=\"day-2026-12-18.html\" rel=\"prev\""), std::string::npos);
    EXPECT_NE(mid.find("href=\"day-2026-12-20.html\" rel=\"next\""), std::string::npos);
    EXPECT_NE(mid.find("src=\"days/2026-12-19/ANMO.BHZ-thumb.png\""), std::string::npos);
    EXPECT_EQ(mid.find("CCM"), std::string::npos) << "a channel without a picture that day";
    EXPECT_NE(ReadText(cfg.site + "/day-2026-12-18.html").find("<span>← previous</span>"),
              std::string::npos);
    EXPECT_NE(ReadText(cfg.site + "/ANMO.BHZ.html").find("href=\"days/2026-12-20/ANMO.BHZ.png\""),
              std::string::npos);
    EXPECT_NE(ReadText(cfg.site + "/index.html").find("href=\"day-2026-12-20.html\""),
              std::string::npos);
    EXPECT_EQ(sitetest::CheckSiteLinks(cfg.site), 6);
    nlohmann::json doc = nlohmann::json::parse(ReadText(cfg.site + "/index.json"));
    EXPECT_EQ(doc["channels"][0]["days"].size(), 3u);
    EXPECT_EQ(doc["dates"].size(), 3u);

    /* keep = 2: on the 22nd, the 20th and later stay. */
    helisite::PruneDays(cfg, Utc(2026, 12, 22, 0, 10));
    EXPECT_EQ(helisite::KeptDates(cfg), (std::vector<std::string>{"2026-12-20"}));
    ASSERT_TRUE(helisite::WriteSite(cfg, states, now, &error)) << error;
    EXPECT_FALSE(std::filesystem::exists(cfg.site + "/day-2026-12-18.html"));
    EXPECT_EQ(sitetest::CheckSiteLinks(cfg.site), 4);

    /* A candidate whose day is already past the kept days is dropped. */
    draw(13);
    helisite::KeepDayCandidate(cfg, ch, &st, Utc(2026, 12, 10, 23, 1), Utc(2026, 12, 10, 23, 1));
    helisite::PromoteDay(cfg, ch, &st, Utc(2026, 12, 22, 0, 10));
    EXPECT_EQ(st.candidate, "");
    EXPECT_FALSE(std::filesystem::exists(cfg.site + "/days/2026-12-10"));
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
}
