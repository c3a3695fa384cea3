/* The cycle with a stand-in plotter: a failing channel is marked while the others are
 * drawn, a locked channel is skipped, a stuck run is killed at its deadline. */
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <nlohmann/json.hpp>

#include "helisite_test_util.h"
#include "plotter.h"
#include "tavserver_runner.h"
#include "utc_time.h"
#include "util.h"

using helisite::Outcome;
using sitetest::CountOf;
using sitetest::ReadText;

namespace {

/* The clock of the cycles: a fixed time in the middle of a day and of an hour, so what a
 * cycle does cannot depend on when the test runs. */
const time_t kNow = UtcTime(2026, 12, 21, 12, 30, 0);

/* A site drawn by the stand-in plotter, with a real data server to answer the probe; no
 * days are kept unless the settings say so. */
struct FakeSite {
    sitetest::ScratchDir dir;
    std::string plotter = sitetest::FakePlotter(dir);
    TavServerRunner server;

    FakeSite() { EXPECT_TRUE(server.Start()); }

    helisite::Config Config(const std::string &settings, const std::vector<std::string> &channels)
    {
        return sitetest::MustParse(
            sitetest::ConfigText("site = www\nhelicorder = " + plotter + "\nport = " +
                                     std::to_string(server.Port()) + "\nkeep = 0\n" + settings,
                                 channels),
            dir.path().string());
    }
    std::string Site(const std::string &name) const { return dir / ("www/" + name); }
    std::string Work(const std::string &name) const { return dir / (".site.work/" + name); }
};

} // namespace

TEST(HelisiteCycle, FailingChannelIsMarkedWhileTheOthersAreDrawn)
{
    FakeSite fake;
    helisite::Config cfg = fake.Config("words = clip=4 ratio=0.002\n",
                                       {"sta=ALPHA chan=BHZ lcode=00 ratio=0.01 title=\"First <one>\"",
                                        "sta=BAD chan=BHZ", "sta=GAMMA chan=HHZ"});
    helisite::CycleResult r = helisite::RunCycle(cfg, kNow);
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
                        "/ALPHA.BHZ.00.cache server=127.0.0.1 port=" + std::to_string(fake.server.Port()) +
                        " timeout=120 clip=4 "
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
    r = helisite::RunCycle(again, kNow);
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
                                            "sta=GONE chan=BHZ", "sta=NOSUCH chan=BHZ",
                                            "sta=FINE chan=BHZ"});
    helisite::CycleResult r = helisite::RunCycle(cfg, kNow);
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
        {Outcome::Unreachable, "server 127.0.0.1 port ", true},
        {Outcome::UnknownStream, "stream NOSUCH.BHZ. unknown to the server", true},
        {Outcome::Drawn, "", true},
    };
    for (size_t i = 0; i < std::size(expect); i++) {
        const std::string id = cfg.channels[i].Id();
        EXPECT_EQ(r.channels[i].outcome, expect[i].outcome) << id;
        EXPECT_EQ(r.channels[i].message.rfind(expect[i].says, 0), 0u) << r.channels[i].message;
        EXPECT_EQ(std::filesystem::exists(fake.Site("img/" + id + ".png")), expect[i].picture) << id;
    }
    EXPECT_EQ(r.Failed(), 5);

    /* The statuses and marks of the two channels drawn from the cache alone. */
    nlohmann::json doc = nlohmann::json::parse(ReadText(fake.Site("index.json")));
    EXPECT_EQ(doc["channels"][6]["status"], "unreachable");
    EXPECT_EQ(doc["channels"][7]["status"], "unknown-stream");
    EXPECT_EQ(doc["channels"][8]["status"], "ok");
    std::string index = ReadText(fake.Site("index.html"));
    EXPECT_EQ(CountOf(index, "SERVER UNREACHABLE: 127.0.0.1 port " +
                                 std::to_string(fake.server.Port())), 1);
    EXPECT_EQ(CountOf(index, "UNKNOWN STREAM"), 1);
    EXPECT_NE(ReadText(fake.Site("NOSUCH.BHZ.html")).find("stream NOSUCH.BHZ. unknown to the server"),
              std::string::npos);
    /* Without a ratio of its own a channel gets ratio=auto. */
    EXPECT_EQ(CountOf(ReadText(fake.Work("runs.log")), " ratio=auto"), 9);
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

    helisite::CycleResult r = helisite::RunCycle(cfg, kNow);
    EXPECT_EQ(r.channels[0].outcome, Outcome::Busy);
    EXPECT_EQ(r.channels[0].message, "previous run still going, skipped");
    EXPECT_EQ(r.channels[1].outcome, Outcome::Drawn);
    EXPECT_EQ(r.Failed(), 0);
    std::string runs = ReadText(fake.Work("runs.log"));
    EXPECT_EQ(runs.find("sta=HELD"), std::string::npos) << runs;
    close(held);

    r = helisite::RunCycle(cfg, kNow);
    EXPECT_EQ(r.channels[0].outcome, Outcome::Drawn);
}

TEST(HelisiteCycle, StuckRunIsKilledAtItsDeadline)
{
    FakeSite fake;
    helisite::Config cfg = fake.Config("timeout = 1\ngrace = 1\nparallel = 1\n",
                                       {"sta=SLOW chan=BHZ", "sta=NEXT chan=BHZ"});
    auto t0 = std::chrono::steady_clock::now();
    helisite::CycleResult r = helisite::RunCycle(cfg, kNow);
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
    helisite::CycleResult r = helisite::RunCycle(cfg, kNow);
    helisite::ClearStop();
    EXPECT_EQ(r.channels[0].outcome, Outcome::Stopped);
    EXPECT_TRUE(r.siteWritten);
    std::string index = ReadText(fake.Site("index.html"));
    EXPECT_NE(index.find("NOT RUN YET"), std::string::npos);
    EXPECT_NE(index.find(" · 1 channel · 1 need attention"), std::string::npos) << index;
}

/* A data server that does not answer: nothing listening, a listener that takes the
 * connection and never speaks, a name without an address.  Its channels are not run,
 * whatever their time-out. */
TEST(HelisiteCycle, ChannelsOfADeadServerAreMarkedAtOnce)
{
    FakeSite fake;
    int refused = -1, silent = -1;
    int refusedPort = sitetest::ListenLoopback(&refused), silentPort = sitetest::ListenLoopback(&silent);
    close(refused);   /* nothing listens there any more */
    std::vector<std::string> channels;
    for (int i = 0; i < 6; i++) {
        channels.push_back("sta=R" + std::to_string(i) + " chan=BHZ port=" + std::to_string(refusedPort));
        channels.push_back("sta=S" + std::to_string(i) + " chan=BHZ port=" + std::to_string(silentPort));
    }
    channels.push_back("sta=NONAME chan=BHZ server=nonexistent.invalid");
    channels.push_back("sta=LIVE chan=BHZ");
    helisite::Config cfg = fake.Config("timeout = 600\nprobe = 2\n", channels);
    auto t0 = std::chrono::steady_clock::now();
    helisite::CycleResult r = helisite::RunCycle(cfg, kNow);
    double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    close(silent);
    EXPECT_LT(took, 6.0);
    EXPECT_EQ(r.Count(Outcome::Unreachable), 13);
    EXPECT_EQ(r.channels[13].outcome, Outcome::Drawn);
    EXPECT_NE(r.channels[0].message.find("unreachable: Connection refused"), std::string::npos)
        << r.channels[0].message;
    EXPECT_NE(r.channels[1].message.find("unreachable: no answer within 2 s"), std::string::npos)
        << r.channels[1].message;
    EXPECT_NE(r.channels[12].message.find("unreachable: the host name does not resolve"),
              std::string::npos) << r.channels[12].message;
    std::string runs = ReadText(fake.Work("runs.log"));
    EXPECT_EQ(CountOf(runs, "sta="), 1) << runs;

    nlohmann::json doc = nlohmann::json::parse(ReadText(fake.Site("index.json")));
    EXPECT_EQ(doc["channels"][1]["status"], "unreachable");
    EXPECT_TRUE(doc["channels"][1]["run_seconds"].is_null());
    EXPECT_GE(doc["channels"][13]["run_seconds"].get<double>(), 0);
    EXPECT_FALSE(doc["cycle_start"].is_null());
    EXPECT_FALSE(doc["cycle_end"].is_null());
    std::string page = ReadText(fake.Site("S0.BHZ.html"));
    EXPECT_NE(page.find("SERVER UNREACHABLE: 127.0.0.1 port " + std::to_string(silentPort)),
              std::string::npos) << page;
}

/* Pages follow the cycle: a channel that is done shows while another still runs. */
TEST(HelisiteCycle, PagesAreWrittenAsChannelsFinish)
{
    FakeSite fake;
    helisite::Config cfg = fake.Config("timeout = 8\ngrace = 1\n", {"sta=SLOW chan=BHZ", "sta=QUICK chan=BHZ"});
    std::thread cycle([&] { helisite::RunCycle(cfg, kNow); });
    bool seen = false;
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(7);
    while (!seen && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        std::string text = ReadText(fake.Site("index.json"));
        if (text.empty())
            continue;
        nlohmann::json doc = nlohmann::json::parse(text);
        seen = doc["channels"][1]["status"] == "ok" && doc["cycle_end"].is_null() &&
               doc["channels"][0]["status"] == "not run";
    }
    EXPECT_TRUE(seen) << ReadText(fake.Site("index.json"));
    helisite::RequestStop();
    cycle.join();
    helisite::ClearStop();
    nlohmann::json doc = nlohmann::json::parse(ReadText(fake.Site("index.json")));
    EXPECT_FALSE(doc["cycle_end"].is_null());
}

#ifdef HELICORDER_PATH
/* Each events file is checked once a cycle by the real plotter; its problems go on the pages
 * of its channels, and the runs are told not to repeat them. */
TEST(HelisiteCycle, EventsFilesAreCheckedOnceAndTheirFaultsShown)
{
    FakeSite fake;
    std::string events = fake.dir / "events.txt";
    sitetest::WriteText(events, "not an event\nalso not one\n");
    std::string wrapper = fake.dir / "plotter";
    sitetest::WriteText(wrapper,
                        "#!/bin/sh\ncase \" $* \" in *' check=on '*) echo check >> checks.log; exec '"
                        HELICORDER_PATH "' \"$@\";; esac\nexec '" + fake.plotter + "' \"$@\"\n",
                        true);
    helisite::Config cfg = fake.Config(
        "helicorder = " + wrapper + "\n",
        {"sta=MISS chan=BHZ events=" + fake.dir / "missing.txt", "sta=REL chan=BHZ events=rel.txt",
         "sta=BADL chan=BHZ events=" + events, "sta=BADM chan=BHZ events=" + events,
         "sta=NONE chan=BHZ"});
    helisite::CycleResult r = helisite::RunCycle(cfg, kNow);
    EXPECT_EQ(r.Count(Outcome::Drawn), 5);
    EXPECT_EQ(CountOf(ReadText(fake.Work("checks.log")), "check"), 3);
    std::string runs = ReadText(fake.Work("runs.log"));
    EXPECT_EQ(CountOf(runs, " eventwarn=off"), 4) << runs;

    struct Expect {
        const char *page, *says;
    } expect[] = {
        {"MISS.BHZ.html", "cannot be opened"},
        {"REL.BHZ.html", "events file rel.txt: a relative name"},
        {"BADL.BHZ.html", ": 2 lines skipped (named in helisite's messages)"},
        {"BADM.BHZ.html", ": 2 lines skipped"},
    };
    for (const Expect &e : expect) {
        std::string page = ReadText(fake.Site(e.page));
        EXPECT_NE(page.find(e.says), std::string::npos) << e.page << "\n" << page;
        EXPECT_NE(page.find("<img src=\"img/"), std::string::npos) << "the picture is still drawn";
    }
    EXPECT_EQ(ReadText(fake.Site("NONE.BHZ.html")).find("events file"), std::string::npos);
}
#endif

/* Networks and ids name the files; groups gather the index; the site holds only what a web
 * server may serve, and the work folder of an older site is moved out of it. */
TEST(HelisiteCycle, IdsGroupsAndNothingPrivateInTheSite)
{
    FakeSite fake;
    std::filesystem::create_directories(fake.Site(".work"));
    sitetest::WriteText(fake.Site(".work/OLD.BHZ.state"), "status ok\n");
    helisite::Config cfg = fake.Config(
        "", {"net=IU sta=ANMO chan=BHZ lcode=00 group=Albuquerque",
             "net=IU sta=ANMO chan=BHZ lcode=00 id=ANMO-hp filter=hp:1 group=Albuquerque",
             "sta=CCM chan=BHZ"});
    helisite::CycleResult r = helisite::RunCycle(cfg, kNow);
    EXPECT_EQ(r.Count(Outcome::Drawn), 3);
    EXPECT_TRUE(std::filesystem::exists(fake.Work("OLD.BHZ.state")));
    for (const char *id : {"IU.ANMO.00.BHZ", "ANMO-hp", "CCM.BHZ"})
        EXPECT_TRUE(std::filesystem::exists(fake.Site("img/" + std::string(id) + ".png"))) << id;

    std::string index = ReadText(fake.Site("index.html"));
    EXPECT_EQ(CountOf(index, "<h2 class=\"group\">Albuquerque</h2>"), 1);
    EXPECT_LT(index.find("CCM BHZ"), index.find("Albuquerque</h2>")) << "ungrouped first";
    EXPECT_EQ(CountOf(index, ">IU.ANMO.00.BHZ (ANMO-hp)</span>"), 1);
    nlohmann::json doc = nlohmann::json::parse(ReadText(fake.Site("index.json")));
    EXPECT_EQ(doc["channels"][1]["id"], "ANMO-hp");
    EXPECT_EQ(doc["channels"][1]["seed_id"], "IU.ANMO.00.BHZ");
    EXPECT_EQ(doc["channels"][1]["group"], "Albuquerque");
    EXPECT_TRUE(doc["channels"][2]["seed_id"].is_null());
    EXPECT_EQ(sitetest::CheckSiteLinks(cfg.site), 4);

    for (const auto &e : std::filesystem::recursive_directory_iterator(cfg.site)) {
        std::string ext = e.path().extension().string();
        EXPECT_TRUE(e.is_directory() ? (e.path().filename() == "img" || e.path().filename() == "days")
                                     : (ext == ".html" || ext == ".png" || ext == ".json"))
            << e.path();
    }
}

TEST(HelisiteCycle, AChannelOfAnotherShapeGetsAThumbnailOfTheTileSize)
{
    FakeSite fake;
    helisite::Config cfg = fake.Config("", {"sta=ALPHA chan=BHZ", "sta=WIDE chan=BHZ width=2000 height=1200"});
    helisite::RunCycle(cfg, kNow);
    std::string runs = ReadText(fake.Work("runs.log"));
    EXPECT_EQ(CountOf(runs, "thumbscale="), 1) << runs;
    EXPECT_NE(runs.find("width=2000 height=1200 thumbscale=0.1000\n"), std::string::npos) << runs;
    /* Its tile shows the thumbnail whole in the same box as the others. */
    std::string index = ReadText(fake.Site("index.html"));
    EXPECT_EQ(CountOf(index, "width=\"200\" height=\"120\" alt="), 1);
    EXPECT_EQ(CountOf(index, "width=\"200\" height=\"120\" style=\"height:120px;object-fit:contain\" alt=\"WIDE.BHZ\""), 1);
}

/* Under a fake clock: the first cycle after a downtime draws every missed day within keep,
 * each whole with end= at its next midnight (the channel's own for tz=); a day the cache
 * shows half empty is marked. */
TEST(HelisiteCycle, MissedDaysAreDrawnWholeUnderAFakeClock)
{
    FakeSite fake;
    helisite::Config cfg = fake.Config("keep = 3\n", {"sta=ANMO chan=BHZ", "sta=TYO chan=BHZ tz=Asia/Tokyo hours=6"});
    std::string error;
    ASSERT_TRUE(helisite::PrepareFolders(cfg, &error)) << error;
    /* The first 12 hours of the 20th in the cache, at one sample a second. */
    DATAHEAD head = {};
    memcpy(head.sta, "ANMO", 4);
    head.sint = 1;
    head.tbeg = (double)UtcTime(2026, 12, 20, 0, 0, 0);
    head.ncounts = 43200;
    std::string cache((const char *)&head, sizeof head);
    cache.append((size_t)head.ncounts * 4, '\0');
    sitetest::WriteText(fake.Work("ANMO.BHZ.cache"), cache);

    auto dayRuns = [&] {
        std::vector<std::string> ends;
        std::istringstream runs(ReadText(fake.Work("runs.log")));
        for (std::string line; std::getline(runs, line);) {
            size_t at = line.find(" end=");
            if (at != std::string::npos)
                ends.push_back(line.substr(4, line.find(' ') - 4) + line.substr(at));
        }
        std::filesystem::remove(fake.Work("runs.log"));
        std::sort(ends.begin(), ends.end());   /* runs go on in parallel */
        return ends;
    };
    helisite::RunCycle(cfg, UtcTime(2026, 12, 21, 0, 5, 0));
    /* The six-hour channel's days are drawn as 24 hours. */
    EXPECT_EQ(CountOf(ReadText(fake.Work("runs.log")), "hours=6 hours=24 minutes=60 end="), 3);
    EXPECT_EQ(dayRuns(), (std::vector<std::string>{
                             "ANMO end=2026-12-19T00:00:00Z", "ANMO end=2026-12-20T00:00:00Z",
                             "ANMO end=2026-12-21T00:00:00Z", "TYO end=2026-12-18T15:00:00Z",
                             "TYO end=2026-12-19T15:00:00Z", "TYO end=2026-12-20T15:00:00Z"}));
    EXPECT_EQ(helisite::KeptDates(cfg), (std::vector<std::string>{"2026-12-18", "2026-12-19", "2026-12-20"}));
    EXPECT_GT(sitetest::DecodePng(fake.Site("days/2026-12-20/TYO.BHZ.png")).first, 0u);
    std::string day = ReadText(fake.Site("day-2026-12-20.html"));
    EXPECT_EQ(CountOf(day, "INCOMPLETE: 12 h 0 min of data missing"), 1) << day;
    EXPECT_EQ(CountOf(day, "<a class=\"tile"), 2);
    EXPECT_EQ(sitetest::CheckSiteLinks(cfg.site), 6);

    /* Drawn days are not drawn again; a day later only the new day is, the oldest goes. */
    helisite::RunCycle(cfg, UtcTime(2026, 12, 21, 0, 10, 0));
    EXPECT_TRUE(dayRuns().empty());
    helisite::RunCycle(cfg, UtcTime(2026, 12, 22, 0, 5, 0));
    EXPECT_EQ(dayRuns(), (std::vector<std::string>{"ANMO end=2026-12-22T00:00:00Z",
                                                   "TYO end=2026-12-21T15:00:00Z"}));
    EXPECT_EQ(helisite::KeptDates(cfg), (std::vector<std::string>{"2026-12-19", "2026-12-20", "2026-12-21"}));
}
