/* The cycle with a stand-in plotter: a failing channel is marked while the others are
 * drawn, a locked channel is skipped, a stuck run is killed at its deadline. */
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <nlohmann/json.hpp>

#include "helisite_test_util.h"
#include "util.h"

using helisite::Outcome;
using sitetest::CountOf;
using sitetest::ReadText;

namespace {

struct FakeSite {
    sitetest::ScratchDir dir;
    std::string plotter = sitetest::FakePlotter(dir);

    helisite::Config Config(const std::string &settings, const std::vector<std::string> &channels)
    {
        return sitetest::MustParse(
            sitetest::ConfigText("site = www\nhelicorder = " + plotter + "\n" + settings, channels),
            dir.path().string());
    }
    std::string Site(const std::string &name) const { return dir / ("www/" + name); }
    std::string Work(const std::string &name) const { return dir / ("www/.work/" + name); }
};

} // namespace

TEST(HelisiteCycle, FailingChannelIsMarkedWhileTheOthersAreDrawn)
{
    FakeSite fake;
    helisite::Config cfg = fake.Config("words = clip=4 ratio=0.002\n",
                                       {"sta=ALPHA chan=BHZ lcode=00 ratio=0.01 title=\"First <one>\"",
                                        "sta=BAD chan=BHZ", "sta=GAMMA chan=HHZ"});
    helisite::CycleResult r = helisite::RunCycle(cfg, time(nullptr));
    ASSERT_EQ(r.channels.size(), 3u);
    EXPECT_EQ(r.channels[0].outcome, Outcome::Drawn);
    EXPECT_EQ(r.channels[1].outcome, Outcome::Failed);
    EXPECT_EQ(r.channels[2].outcome, Outcome::Drawn);
    EXPECT_EQ(r.Failed(), 1);
    EXPECT_TRUE(r.siteWritten);
    EXPECT_NE(r.channels[1].message.find("exit status 3: cannot reach the data server"),
              std::string::npos) << r.channels[1].message;

    /* The plotter's words: helisite's own paths, the run's timeout, then the
     * display words, the channel's last so that they win. */
    std::string runs = ReadText(fake.Work("runs.log"));
    std::string w = cfg.work;
    EXPECT_NE(runs.find("sta=ALPHA chan=BHZ lcode=00 file=" + w + "/ALPHA.BHZ.00.new.png thumbnail=" +
                        w + "/ALPHA.BHZ.00.new-thumb.png cache=" + w +
                        "/ALPHA.BHZ.00.cache server=127.0.0.1 port=39136 timeout=120 clip=4 "
                        "ratio=0.002 ratio=0.01\n"),
              std::string::npos) << runs;

    std::string index = ReadText(fake.Site("index.html"));
    EXPECT_EQ(CountOf(index, "<a class=\"tile"), 3);
    EXPECT_EQ(CountOf(index, "<a class=\"tile alert\" id=\"BAD.BHZ\""), 1);
    EXPECT_EQ(CountOf(index, "LAST RUN FAILED"), 1);
    EXPECT_EQ(CountOf(index, "First &lt;one&gt;"), 1);
    EXPECT_NE(index.find("<meta http-equiv=\"refresh\" content=\"300\">"), std::string::npos);
    EXPECT_NE(ReadText(fake.Site("BAD.BHZ.html")).find("cannot reach the data server"),
              std::string::npos);
    EXPECT_EQ(sitetest::CheckSiteLinks(cfg.site), 4);
    const std::string footer = std::string("<footer>helisite ") + utilVersion() + "</footer>";
    EXPECT_NE(index.find(footer), std::string::npos);
    EXPECT_NE(ReadText(fake.Site("BAD.BHZ.html")).find(footer), std::string::npos);

    nlohmann::json doc = nlohmann::json::parse(ReadText(fake.Site("index.json")));
    EXPECT_EQ(doc["version"], utilVersion());
    ASSERT_EQ(doc["channels"].size(), 3u);
    EXPECT_EQ(doc["channels"][0]["status"], "ok");
    EXPECT_EQ(doc["channels"][0]["title"], "First <one>");
    EXPECT_EQ(doc["channels"][0]["thumbnail"], "img/ALPHA.BHZ.00-thumb.png");
    EXPECT_EQ(doc["channels"][1]["status"], "failed");
    EXPECT_TRUE(doc["channels"][1]["picture"].is_null());
    /* The stand-in writes no cache: no sample, so the data is marked old too. */
    EXPECT_TRUE(doc["channels"][0]["data_old"].get<bool>());

    /* A later failure keeps the last good picture and marks it. */
    helisite::Config again = fake.Config("", {"sta=ALPHA chan=BHZ lcode=00", "sta=BAD chan=BHZ"});
    sitetest::WriteText(fake.plotter, "#!/bin/sh\nexit 2\n", true);
    r = helisite::RunCycle(again, time(nullptr));
    EXPECT_EQ(r.channels[0].outcome, Outcome::Failed);
    EXPECT_GT(sitetest::DecodePng(fake.Site("img/ALPHA.BHZ.00.png")).first, 0u);
    EXPECT_EQ(CountOf(ReadText(fake.Site("index.html")), "LAST RUN FAILED"), 2);
}

TEST(HelisiteCycle, EachWayOfFailingIsToldApart)
{
    FakeSite fake;
    helisite::Config cfg = fake.Config("", {"sta=WORDS chan=BHZ", "sta=CRASH chan=BHZ",
                                            "sta=NOPIC chan=BHZ", "sta=NOCACHE chan=BHZ",
                                            "sta=LOCKED chan=BHZ", "sta=VALUE chan=BHZ",
                                            "sta=FINE chan=BHZ"});
    helisite::CycleResult r = helisite::RunCycle(cfg, time(nullptr));
    struct Expect {
        Outcome outcome;
        const char *says;
        bool picture;
    } expect[] = {
        {Outcome::Failed,
         "the plotter refused its words (exit status 255): is a display word of this channel "
         "one it does not know?",
         false},
        {Outcome::Failed, "the plotter was ended by signal 11", false},
        {Outcome::Failed, "the plotter wrote no picture", false},
        {Outcome::Failed, "the picture was drawn but the cache could not be saved", true},
        {Outcome::Busy, "its cache is locked by another run, skipped", false},
        {Outcome::Failed, "the plotter refused its words (exit status 255): bad value for filter=",
         false},
        {Outcome::Drawn, "", true},
    };
    for (size_t i = 0; i < std::size(expect); i++) {
        const std::string id = cfg.channels[i].Id();
        EXPECT_EQ(r.channels[i].outcome, expect[i].outcome) << id;
        EXPECT_EQ(r.channels[i].message.rfind(expect[i].says, 0), 0u) << r.channels[i].message;
        EXPECT_EQ(std::filesystem::exists(fake.Site("img/" + id + ".png")), expect[i].picture) << id;
    }
    EXPECT_EQ(r.Failed(), 5);
}

TEST(HelisiteCycle, ChannelWhoseRunGoesOnIsSkipped)
{
    FakeSite fake;
    helisite::Config cfg = fake.Config("", {"sta=HELD chan=BHZ", "sta=FREE chan=BHZ"});
    std::string error;
    ASSERT_TRUE(helisite::PrepareFolders(cfg, &error)) << error;
    int held = open(fake.Work("HELD.BHZ.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(held, 0);
    ASSERT_EQ(flock(held, LOCK_EX | LOCK_NB), 0);

    helisite::CycleResult r = helisite::RunCycle(cfg, time(nullptr));
    EXPECT_EQ(r.channels[0].outcome, Outcome::Busy);
    EXPECT_EQ(r.channels[0].message, "previous run still going, skipped");
    EXPECT_EQ(r.channels[1].outcome, Outcome::Drawn);
    EXPECT_EQ(r.Failed(), 0);
    std::string runs = ReadText(fake.Work("runs.log"));
    EXPECT_EQ(runs.find("sta=HELD"), std::string::npos) << runs;
    close(held);

    r = helisite::RunCycle(cfg, time(nullptr));
    EXPECT_EQ(r.channels[0].outcome, Outcome::Drawn);
}

TEST(HelisiteCycle, StuckRunIsKilledAtItsDeadline)
{
    FakeSite fake;
    helisite::Config cfg = fake.Config("timeout = 1\ngrace = 1\nparallel = 1\n",
                                       {"sta=SLOW chan=BHZ", "sta=NEXT chan=BHZ"});
    auto t0 = std::chrono::steady_clock::now();
    helisite::CycleResult r = helisite::RunCycle(cfg, time(nullptr));
    double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_GE(took, 2.0);
    EXPECT_LT(took, 5.0);
    EXPECT_EQ(r.channels[0].outcome, Outcome::Failed);
    EXPECT_NE(r.channels[0].message.find("deadline (1 s + 1 s)"), std::string::npos)
        << r.channels[0].message;
    EXPECT_EQ(r.channels[1].outcome, Outcome::Drawn);
    /* The killed run's lock is free again. */
    int fd = open(fake.Work("SLOW.BHZ.lock").c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(flock(fd, LOCK_EX | LOCK_NB), 0);
    close(fd);
}

TEST(HelisiteCycle, StopRequestRunsNothingAndStillWritesTheSite)
{
    FakeSite fake;
    helisite::Config cfg = fake.Config("", {"sta=ONE chan=BHZ"});
    helisite::RequestStop();
    helisite::CycleResult r = helisite::RunCycle(cfg, time(nullptr));
    helisite::ClearStop();
    EXPECT_EQ(r.channels[0].outcome, Outcome::Stopped);
    EXPECT_TRUE(r.siteWritten);
    EXPECT_NE(ReadText(fake.Site("index.html")).find("NOT RUN YET"), std::string::npos);
}

TEST(HelisiteCycle, AChannelOfAnotherShapeGetsAThumbnailOfTheTileSize)
{
    FakeSite fake;
    helisite::Config cfg = fake.Config("", {"sta=ALPHA chan=BHZ", "sta=WIDE chan=BHZ width=2000 height=1200"});
    helisite::RunCycle(cfg, time(nullptr));
    std::string runs = ReadText(fake.Work("runs.log"));
    EXPECT_EQ(CountOf(runs, "thumbscale="), 1) << runs;
    EXPECT_NE(runs.find("width=2000 height=1200 thumbscale=0.1000\n"), std::string::npos) << runs;
    /* Its tile shows the thumbnail whole in the same box as the others. */
    std::string index = ReadText(fake.Site("index.html"));
    EXPECT_EQ(CountOf(index, "width=\"200\" height=\"120\" alt="), 1);
    EXPECT_EQ(CountOf(index, "width=\"200\" height=\"120\" style=\"height:120px;object-fit:contain\" alt=\"WIDE.BHZ\""), 1);
}
