/* The helisite program: a site from our data server drawn by the real plotter, the exit
 * statuses, a bad configuration, the service stopping on SIGTERM, and a channel lock that
 * outlives a killed helisite. */
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <nlohmann/json.hpp>
#include <regex>
#include <thread>

#include "child_wait.h"
#include "liss_test_util.h"
#include "tavserver_runner.h"
#include "helisite_test_util.h"
#include "utc_time.h"
#include "util.h"

#ifdef HELISITE_PATH

using sitetest::CountOf;
using sitetest::ReadText;
namespace fs = std::filesystem;

namespace {

/* Starts helisite with the words, its standard error into errPath. */
pid_t StartHelisite(const std::vector<std::string> &words, const std::string &errPath)
{
    std::vector<std::string> args = {HELISITE_PATH};
    args.insert(args.end(), words.begin(), words.end());
    pid_t pid = fork();
    if (pid == 0) {
        int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(err, STDERR_FILENO);
        std::vector<char *> argv;
        for (std::string &a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        _exit(127);
    }
    return pid;
}

/* Exit status of pid within seconds, -1 when it had to be killed. */
int WaitExit(pid_t pid, double seconds)
{
    int status = 0;
    if (!heli_test::WaitChild(pid, (int)(seconds * 1000), &status))
        return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

int RunHelisite(const std::vector<std::string> &words, const std::string &errPath,
                double seconds = 30)
{
    return WaitExit(StartHelisite(words, errPath), seconds);
}

/* site.conf of a site in dir drawn by the stand-in plotter, the probe answered by server. */
std::string FakeConfig(const sitetest::ScratchDir &dir, const TavServerRunner &server,
                       const std::vector<std::string> &channels, const std::string &settings = "")
{
    std::string plotter = sitetest::FakePlotter(dir);
    std::string conf = dir / "site.conf";
    sitetest::WriteText(conf, sitetest::ConfigText("site = www\nhelicorder = " + plotter +
                                                       "\nport = " + std::to_string(server.Port()) +
                                                       "\nkeep = 0\n" + settings,
                                                   channels));
    return conf;
}

bool WaitFor(const std::function<bool()> &done, double seconds)
{
    auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (!done()) {
        if (std::chrono::steady_clock::now() > until)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

} // namespace

#ifdef TAVSERVER_PATH
#ifdef HELICORDER_PATH
TEST(HelisiteProgram, SiteOfFourChannelsFromOurServerWithAFailingOne)
{
    TavServerRunner server;
    ASSERT_TRUE(server.Start({"--rate", "5"}));
    sitetest::ScratchDir dir;
    /* The real plotter, except for station BAD. */
    std::string wrapper = dir / "plotter";
    sitetest::WriteText(wrapper,
                        "#!/bin/sh\ncase \" $* \" in *' sta=BAD '*) echo 'no such station' >&2; "
                        "exit 3;; esac\necho \"$@\" >>args.log\nexec '" HELICORDER_PATH "' \"$@\"\n",
                        true);
    std::string conf = dir / "site.conf";
    sitetest::WriteText(conf, sitetest::ConfigText(
                                  "site = www\nhelicorder = plotter\nport = " +
                                      std::to_string(server.Port()) + "\nparallel = 3\nkeep = 0\n",
                                  {"sta=DEMO chan=BHZ lcode=00 title=\"Demo, vertical\"",
                                   "sta=DEMO chan=BHN lcode=00", "sta=BAD chan=BHZ",
                                   "sta=DEMO chan=BHE lcode=00", "sta=SYN chan=BHZ"}));
    std::string site = dir / "www";
    for (int cycle = 0; cycle < 2; cycle++) {
        time_t before = time(nullptr);
        ASSERT_EQ(RunHelisite({conf}, dir / "err.txt"), 1) << ReadText(dir / "err.txt");
        EXPECT_EQ(ReadText(dir / "err.txt"),
                  "helisite: BAD.BHZ: the plotter ended with exit status 3: no such station\n");

        EXPECT_EQ(sitetest::CheckSiteLinks(site), 6);
        /* the plotter takes timeout=, and helisite gives it */
        EXPECT_EQ(CountOf(ReadText(dir / ".site.work/args.log"), " timeout=120"), 4 * (cycle + 1));
        std::string index = ReadText(site + "/index.html");
        EXPECT_EQ(CountOf(index, "<a class=\"tile"), 5);
        EXPECT_EQ(CountOf(index, "<a class=\"tile alert\""), 1);
        EXPECT_EQ(CountOf(index, "<img "), 4);
        EXPECT_EQ(sitetest::DecodePng(site + "/img/DEMO.BHZ.00.png"), std::make_pair(1000u, 600u));
        EXPECT_EQ(sitetest::DecodePng(site + "/img/SYN.BHZ-thumb.png"), std::make_pair(200u, 120u));

        nlohmann::json doc = nlohmann::json::parse(ReadText(site + "/index.json"));
        ASSERT_EQ(doc["channels"].size(), 5u);
        for (const nlohmann::json &c : doc["channels"]) {
            bool bad = c["station"] == "BAD";
            EXPECT_EQ(c["status"], bad ? "failed" : "ok") << c;
            EXPECT_EQ(c["data_old"].get<bool>(), bad) << c;
            if (!bad) {
                double newest = c["newest_sample_epoch"].get<double>();
                EXPECT_GT(newest, (double)before - 60) << c;
                EXPECT_LE(newest, (double)time(nullptr) + 1) << c;
            }
        }
    }
}

#ifdef HAVE_LIBMSEED
/* The day before the cycle's clock, drawn for each channel by the real plotter from a
 * server whose archive holds the first 12 hours of that day for one station and nothing of
 * it (only the day before) for the other: the day pages and index.json say what is
 * missing. */
TEST(HelisiteProgram, DayPicturesSayWhatTheServerLacked)
{
    sitetest::ScratchDir dir;
    const time_t now = 1767268800;   /* the cycle's clock: 2026-01-01 12:00:00 UTC */
    const time_t yesterday = now / 86400 * 86400 - 86400;
    std::vector<INT32> series(43200);
    for (size_t i = 0; i < series.size(); i++)
        series[i] = (INT32)(1000 * sin((double)i / 30));
    liss_test::PackOptions half;
    half.station = "HALF";
    half.rate = 1;
    half.reclen = 4096;
    half.start = (double)yesterday;
    liss_test::PackOptions before = half;
    before.station = "NONE";
    before.start = (double)yesterday - 86400;
    {
        FILE *fp = fopen((dir / "archive.mseed").c_str(), "wb");
        ASSERT_NE(fp, nullptr);
        for (const liss_test::PackOptions &opt : {half, before})
            for (const liss_test::Record &r : liss_test::PackWithLibmseed(series, opt))
                ASSERT_EQ(fwrite(r.data(), 1, r.size(), fp), r.size());
        fclose(fp);
    }
    TavServerRunner server;
    ASSERT_TRUE(server.Start({"--mseed", dir / "archive.mseed"}));
    std::string conf = dir / "site.conf";
    sitetest::WriteText(conf, sitetest::ConfigText("site = www\nhelicorder = " HELICORDER_PATH
                                                   "\nport = " + std::to_string(server.Port()) +
                                                       "\nkeep = 1\n",
                                                   {"sta=HALF chan=BHZ lcode=00", "sta=NONE chan=BHZ lcode=00"}));
    helisite::Config cfg;
    std::string error;
    ASSERT_TRUE(helisite::LoadConfig(conf, &cfg, &error)) << error;
    helisite::RunCycle(cfg, now);
    const std::string date = helisite::DateOf(yesterday);
    nlohmann::json doc = nlohmann::json::parse(ReadText(dir / "www/index.json"));
    ASSERT_EQ(doc["channels"].size(), 2u);
    for (const nlohmann::json &c : doc["channels"]) {
        ASSERT_EQ(c["days"].size(), 1u) << c;
        const nlohmann::json &day = c["days"][0];
        EXPECT_EQ(day["date"], date);
        const bool none = c["station"] == "NONE";
        EXPECT_EQ(day["missing_seconds"], none ? 86400 : 43200) << day;
        EXPECT_EQ(day.value("no_data", false), none) << day;
    }
    std::string page = ReadText(dir / ("www/day-" + date + ".html"));
    EXPECT_EQ(CountOf(page, "INCOMPLETE: 12 h 0 min of data missing"), 1) << page;
    EXPECT_EQ(CountOf(page, "NO DATA"), 1) << page;
    EXPECT_EQ(CountOf(page, "<a class=\"tile alert\""), 2) << page;
    EXPECT_EQ(CountOf(ReadText(dir / "www/NONE.BHZ.00.html"), "<span class=\"mark\">NO DATA</span><br>"), 1);
}
#endif

/* --check with the real plotter: each bad word named with its line. */
TEST(HelisiteProgram, CheckNamesEachBadWordWithTheRealPlotter)
{
    sitetest::ScratchDir dir;
    std::string conf = dir / "site.conf";
    sitetest::WriteText(conf, sitetest::ConfigText("site = www\nhelicorder = " HELICORDER_PATH "\n",
                                                   {"sta=A chan=BHZ ratio=0,003", "sta=B chan=BHZ filter=bp:5:1",
                                                    "sta=C chan=BHZ tz=Europe/Zurik", "sta=D chan=BHZ",
                                                    "sta=E chan=BHZ clip=three"}));
    EXPECT_EQ(RunHelisite({"--check", conf}, dir / "err.txt"), 2);
    std::string err = ReadText(dir / "err.txt");
    for (const char *says : {": line 3: channel A.BHZ: ratio=0,003: not a number",
                             ": line 4: channel B.BHZ: filter=bp:5:1:", ": line 5: channel C.BHZ: tz=Europe/Zurik:",
                             ": line 7: channel E.BHZ: clip=three: not a number"})
        EXPECT_NE(err.find(says), std::string::npos) << says << "\n" << err;
    EXPECT_EQ(CountOf(err, "\n"), 4) << err;
    EXPECT_FALSE(fs::exists(dir / "www"));
}

/* --check with the real plotter: a fault of the words setting is named at its own line; a
 * missing or relative events file is a warning naming the channel's line (the cycle still
 * draws such a channel), not a fault. */
TEST(HelisiteProgram, CheckNamesTheWordsLineAndWarnsOfEventsFiles)
{
    sitetest::ScratchDir dir;
    std::string conf = dir / "site.conf";
    sitetest::WriteText(conf, sitetest::ConfigText("site = www\nhelicorder = " HELICORDER_PATH
                                                   "\nwords = clip=3 ratio=abc\n",
                                                   {"sta=A chan=BHZ", "sta=B chan=BHZ ratio=abc"}));
    EXPECT_EQ(RunHelisite({"--check", conf}, dir / "err.txt"), 2);
    std::string err = ReadText(dir / "err.txt");
    EXPECT_NE(err.find(": line 3: channel A.BHZ: ratio=abc: not a number"), std::string::npos) << err;
    EXPECT_NE(err.find(": line 5: channel B.BHZ: ratio=abc: not a number"), std::string::npos) << err;

    sitetest::WriteText(conf, sitetest::ConfigText("site = www\nhelicorder = " HELICORDER_PATH "\n",
                                                   {"sta=A chan=BHZ events=" + std::string(dir / "none.txt"),
                                                    "sta=B chan=BHZ events=rel.txt", "sta=C chan=BHZ"}));
    EXPECT_EQ(RunHelisite({"--check", conf}, dir / "err.txt"), 0);
    err = ReadText(dir / "err.txt");
    EXPECT_NE(err.find(": line 3: channel A.BHZ: warning: events file " + std::string(dir / "none.txt")),
              std::string::npos) << err;
    EXPECT_NE(err.find(": line 4: channel B.BHZ: warning: events file rel.txt: a relative name"),
              std::string::npos) << err;
    EXPECT_EQ(err.find("C.BHZ"), std::string::npos) << err;
    EXPECT_FALSE(fs::exists(dir / "www"));
}

/* The server dies during the cycle, after the probe: the real plotter's run says it reached
 * no server, and the page says so. */
TEST(HelisiteProgram, ServerDyingDuringTheCycleIsMarkedUnreachable)
{
    TavServerRunner server;
    ASSERT_TRUE(server.Start({"--rate", "5"}));
    sitetest::ScratchDir dir;
    std::string wrapper = dir / "plotter";
    sitetest::WriteText(wrapper,
                        "#!/bin/sh\ncase \" $* \" in *' sta=DIE '*) kill -9 " + std::to_string(server.Pid()) +
                            ";; esac\nexec '" HELICORDER_PATH "' \"$@\"\n",
                        true);
    std::string conf = dir / "site.conf";
    sitetest::WriteText(conf, sitetest::ConfigText("site = www\nhelicorder = plotter\nport = " +
                                                       std::to_string(server.Port()) +
                                                       "\nparallel = 1\ntimeout = 4\nkeep = 0\n",
                                                   {"sta=DEMO chan=BHZ", "sta=DIE chan=BHZ"}));
    EXPECT_EQ(RunHelisite({conf}, dir / "err.txt", 60), 4) << ReadText(dir / "err.txt");
    nlohmann::json doc = nlohmann::json::parse(ReadText(dir / "www/index.json"));
    EXPECT_EQ(doc["channels"][0]["status"], "ok");
    EXPECT_EQ(doc["channels"][1]["status"], "unreachable");
    EXPECT_NE(ReadText(dir / "www/DIE.BHZ.html").find("SERVER UNREACHABLE: 127.0.0.1 port " +
                                                      std::to_string(server.Port())),
              std::string::npos);
}
#endif
#endif

/* Each program says its name and the project's version, and nothing else. */
TEST(HelisiteProgram, EveryProgramPrintsItsVersion)
{
    const std::pair<const char *, const char *> programs[] = {
        {"helisite", HELISITE_PATH}, {"helicorder", HELICORDER_PATH}, {"tavserver", TAVSERVER_PATH}};
    EXPECT_TRUE(std::regex_match(utilVersion(), std::regex("[0-9]+\\.[0-9]+\\.[0-9]+([+.][0-9A-Za-z.+]+)?")))
        << utilVersion();
    for (const auto &[name, path] : programs) {
        FILE *p = popen((std::string(path) + " --version 2>&1").c_str(), "r");
        ASSERT_NE(p, nullptr);
        char buf[256];
        const std::string out(buf, fread(buf, 1, sizeof buf, p));
        const int rc = pclose(p);
        EXPECT_EQ(out, std::string(name) + " " + utilVersion() + "\n");
        EXPECT_TRUE(WIFEXITED(rc) && WEXITSTATUS(rc) == 0) << name;
    }
}

/* A test of the whole program can give the cycle's clock: the day kept is the one before
 * it, whatever the real day. A clock that is no number is refused. */
TEST(HelisiteProgram, TestClockChoosesTheDaysKept)
{
    sitetest::ScratchDir dir;
    TavServerRunner server;
    ASSERT_TRUE(server.Start());
    std::string conf = dir / "site.conf";
    sitetest::WriteText(conf, sitetest::ConfigText("site = www\nhelicorder = " + sitetest::FakePlotter(dir) +
                                                       "\nport = " + std::to_string(server.Port()) + "\nkeep = 1\n",
                                                   {"sta=ONE chan=BHZ"}));
    setenv("HELISITE_TEST_NOW", std::to_string(UtcTime(2026, 3, 10, 12, 0, 0)).c_str(), 1);
    int status = RunHelisite({conf}, dir / "err.txt");
    setenv("HELISITE_TEST_NOW", "noon", 1);
    int refused = RunHelisite({conf}, dir / "refused.txt");
    unsetenv("HELISITE_TEST_NOW");
    EXPECT_EQ(status, 0) << ReadText(dir / "err.txt");
    std::string runs = ReadText(dir / ".site.work/runs.log");
    EXPECT_EQ(CountOf(runs, " end="), 1) << runs;
    EXPECT_EQ(CountOf(runs, " end=2026-03-10T00:00:00Z"), 1) << runs;
    EXPECT_TRUE(fs::exists(dir / "www/days/2026-03-09/ONE.BHZ.png"));
    EXPECT_EQ(refused, 2);
    EXPECT_EQ(ReadText(dir / "refused.txt"),
              "helisite: HELISITE_TEST_NOW=noon: not a whole number of seconds since 1970\n");
}

/* The usage text asked for goes to the standard output with status 0; after a bad
 * command line to the standard error with status 2, under a line naming the fault. */
TEST(HelisiteProgram, UsageTextGoesWhereItWasAskedFor)
{
    const struct {
        const char *words;
        int status;
        const char *says;
    } cases[] = {{"--help 2>/dev/null", 0, ""},
                 {"--bogus 2>&1 >/dev/null", 2, "helisite: --bogus: unknown option\n"},
                 {"a.conf --every 2>&1 >/dev/null", 2, "helisite: --every needs a number of seconds\n"},
                 {"a.conf b.conf 2>&1 >/dev/null", 2, "helisite: b.conf: one configuration file only\n"}};
    for (const auto &c : cases) {
        FILE *p = popen((std::string(HELISITE_PATH) + " " + c.words).c_str(), "r");
        ASSERT_NE(p, nullptr);
        char buf[4096];
        const std::string out(buf, fread(buf, 1, sizeof buf, p));
        const int rc = pclose(p);
        EXPECT_NE(out.find("usage: helisite"), std::string::npos) << c.words << ": " << out;
        EXPECT_EQ(out.rfind(c.says, 0), 0u) << c.words << ": " << out;
        EXPECT_TRUE(WIFEXITED(rc) && WEXITSTATUS(rc) == c.status) << c.words;
    }
}

TEST(HelisiteProgram, BadConfigurationIsReportedWithItsLineAndWritesNothing)
{
    sitetest::ScratchDir dir;
    std::string conf = dir / "site.conf";
    sitetest::WriteText(conf, "site = www\nhelicorder = /bin/true\nparallel = many\n"
                              "channel sta=ANMO chan=BHZ\n");
    EXPECT_EQ(RunHelisite({conf}, dir / "err.txt"), 2);
    EXPECT_EQ(ReadText(dir / "err.txt"),
              "helisite: " + conf + ": line 3: parallel must be a whole number from 1 to 64, "
              "not \"many\"\n");
    EXPECT_FALSE(fs::exists(dir / "www"));

    sitetest::WriteText(conf, "site = www\nhelicorder = missing\nchannel sta=ANMO chan=BHZ\n");
    EXPECT_EQ(RunHelisite({conf}, dir / "err.txt"), 2);
    EXPECT_NE(ReadText(dir / "err.txt").find("the plotter " + (dir / "missing") + " cannot be run"),
              std::string::npos);
    /* A site folder that cannot be made: status 3. */
    sitetest::WriteText(dir / "plain", "");
    sitetest::WriteText(conf, "site = plain/www\nhelicorder = /bin/true\nchannel sta=ANMO chan=BHZ\n");
    EXPECT_EQ(RunHelisite({conf}, dir / "err.txt"), 3);
    EXPECT_NE(ReadText(dir / "err.txt").find("cannot create " + (dir / "plain/www")), std::string::npos)
        << ReadText(dir / "err.txt");
    EXPECT_EQ(RunHelisite({"--every", "0", conf}, dir / "err.txt"), 2);
    EXPECT_EQ(RunHelisite({}, dir / "err.txt"), 2);
    EXPECT_FALSE(fs::exists(dir / "www"));
}

TEST(HelisiteProgram, ServiceStopsCleanlyOnSigterm)
{
    sitetest::ScratchDir dir;
    TavServerRunner server;
    ASSERT_TRUE(server.Start());
    /* One at a time: ONE is done when SLOW starts. */
    std::string conf = FakeConfig(dir, server, {"sta=ONE chan=BHZ", "sta=SLOW chan=BHZ"}, "parallel = 1\n");
    pid_t pid = StartHelisite({"--every", "1", conf}, dir / "err.txt");
    ASSERT_TRUE(WaitFor([&] { return fs::exists(dir / ".site.work/SLOW.pid"); }, 10));
    /* The stand-in ignores SIGTERM: helisite kills it. */
    auto t0 = std::chrono::steady_clock::now();
    kill(pid, SIGTERM);
    EXPECT_EQ(WaitExit(pid, 5), 0) << ReadText(dir / "err.txt");
    EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(), 1.0);
    std::string index = ReadText(dir / "www/index.html");
    EXPECT_EQ(CountOf(index, "<img "), 1);
    EXPECT_EQ(CountOf(index, "NOT RUN YET"), 1) << "a stopped run is not a failure";
}

TEST(HelisiteProgram, ChannelStaysLockedWhileItsPlotterOutlivesAKilledHelisite)
{
    sitetest::ScratchDir dir;
    TavServerRunner server;
    ASSERT_TRUE(server.Start());
    /* One at a time: the killed helisite never started ONE. */
    std::string conf = FakeConfig(dir, server, {"sta=SLOW chan=BHZ", "sta=ONE chan=BHZ"}, "parallel = 1\n");
    pid_t pid = StartHelisite({conf}, dir / "err.txt");
    std::string pidFile = dir / ".site.work/SLOW.pid";
    ASSERT_TRUE(WaitFor([&] { return fs::exists(pidFile) && !ReadText(pidFile).empty(); }, 10));
    kill(pid, SIGKILL);
    WaitExit(pid, 5);
    pid_t orphan = (pid_t)atoi(ReadText(pidFile).c_str());
    ASSERT_GT(orphan, 0);

    helisite::Config cfg;
    std::string error;
    ASSERT_TRUE(helisite::LoadConfig(conf, &cfg, &error)) << error;
    helisite::CycleResult r = helisite::RunCycle(cfg, UtcTime(2026, 12, 21, 12, 30, 0));
    EXPECT_EQ(r.channels[0].outcome, helisite::Outcome::Busy);
    EXPECT_EQ(r.channels[1].outcome, helisite::Outcome::Drawn);

    kill(orphan, SIGKILL);
    int fd = open((dir / ".site.work/SLOW.BHZ.lock").c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(WaitFor([&] { return flock(fd, LOCK_EX | LOCK_NB) == 0; }, 5));
    close(fd);
}

TEST(HelisiteProgram, DeadServerEndsTheCycleAtOnceWithItsOwnStatus)
{
    sitetest::ScratchDir dir;
    int silent = -1;
    int port = sitetest::ListenLoopback(&silent);
    std::vector<std::string> channels;
    for (int i = 0; i < 12; i++)
        channels.push_back("sta=S" + std::to_string(i) + " chan=BHZ");
    std::string conf = sitetest::ConfigText("site = www\nhelicorder = " + sitetest::FakePlotter(dir) +
                                                "\nport = " + std::to_string(port) + "\ntimeout = 600\n",
                                            channels);
    sitetest::WriteText(dir / "site.conf", conf);
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(RunHelisite({dir / "site.conf"}, dir / "err.txt"), 4);
    double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_LT(took, 20.0);
    EXPECT_EQ(ReadText(dir / "err.txt"), "helisite: server 127.0.0.1 port " + std::to_string(port) +
                                             " unreachable: no answer within 5 s; its 12 channels "
                                             "are not run\n");
    EXPECT_EQ(CountOf(ReadText(dir / "www/index.html"), "SERVER UNREACHABLE"), 12);

    /* A stop signal ends helisite during the probe. */
    pid_t pid = StartHelisite({dir / "site.conf"}, dir / "err.txt");
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    t0 = std::chrono::steady_clock::now();
    kill(pid, SIGTERM);
    WaitExit(pid, 5);
    took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_LT(took, 1.0);
    close(silent);
}

TEST(HelisiteProgram, CheckRunsThePlottersCheckOfEveryChannel)
{
    sitetest::ScratchDir dir;
    TavServerRunner server;
    ASSERT_TRUE(server.Start());
    std::string conf = FakeConfig(dir, server, {"sta=ONE chan=BHZ", "sta=TWO chan=BHZ ratio=abc"});
    EXPECT_EQ(RunHelisite({"--check", conf}, dir / "err.txt"), 2);
    EXPECT_EQ(ReadText(dir / "err.txt"),
              "helisite: " + conf + ": line 6: channel TWO.BHZ: ratio=abc: not a number\n");
    conf = FakeConfig(dir, server, {"sta=ONE chan=BHZ", "sta=TWO chan=BHZ ratio=2"});
    EXPECT_EQ(RunHelisite({"--check", conf}, dir / "err.txt"), 0) << ReadText(dir / "err.txt");
    EXPECT_FALSE(fs::exists(dir / "www"));
}

/* helisite writes only its own files: not through a link planted at a temporary's name, not
 * into a site folder that is another user's link, not from a configuration that is a FIFO;
 * the temporaries of dead processes go. */
TEST(HelisiteProgram, WritesOnlyItsOwnFiles)
{
    sitetest::ScratchDir dir;
    std::string victim = dir / "victim";
    sitetest::WriteText(victim, "precious");
    std::string page = dir / "index.html";
    ASSERT_EQ(symlink(victim.c_str(), (page + ".tmp" + std::to_string(getpid())).c_str()), 0);
    ASSERT_TRUE(helisite::WriteFileAtomic(page, "<p>page</p>"));
    EXPECT_EQ(ReadText(victim), "precious");
    EXPECT_EQ(ReadText(page), "<p>page</p>");
    EXPECT_FALSE(fs::is_symlink(page));

    /* Leftovers of a process that ended, in either naming; a running one's stay. */
    pid_t gone = fork();
    if (gone == 0)
        _exit(0);
    waitpid(gone, nullptr, 0);
    std::string work = dir / "work";
    fs::create_directories(work);
    for (const std::string &name : {".A.state.tmp." + std::to_string(gone), "B.state.tmp" + std::to_string(gone),
                                    ".C.state.tmp." + std::to_string(getpid())})
        sitetest::WriteText(work + "/" + name, "x");
    helisite::RemoveLeftoverTemporaries(work);
    std::vector<std::string> left;
    for (const auto &e : fs::directory_iterator(work))
        left.push_back(e.path().filename().string());
    EXPECT_EQ(left, std::vector<std::string>{".C.state.tmp." + std::to_string(getpid())});

    /* A configuration replaced by a FIFO is refused at once. */
    std::string fifo = dir / "fifo.conf";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(RunHelisite({fifo}, dir / "err.txt", 5), 2);
    EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(), 2.0);
    EXPECT_EQ(ReadText(dir / "err.txt"), "helisite: " + fifo + " is a FIFO, not a regular file\n");
    /* One's own link to a configuration is followed. */
    sitetest::WriteText(dir / "real.conf", "site = www\nhelicorder = /bin/true\nchannel sta=A chan=B\n");
    ASSERT_EQ(symlink((dir / "real.conf").c_str(), (dir / "link.conf").c_str()), 0);
    helisite::Config linked;
    std::string error;
    EXPECT_TRUE(helisite::LoadConfig(dir / "link.conf", &linked, &error)) << error;

    /* A site folder that is a link of another user is not followed. */
    if (geteuid() == 0) {
        std::string elsewhere = dir / "elsewhere";
        fs::create_directories(elsewhere);
        ASSERT_EQ(symlink(elsewhere.c_str(), (dir / "www").c_str()), 0);
        ASSERT_EQ(lchown((dir / "www").c_str(), 4321, 4321), 0);
        std::string conf = dir / "site.conf";
        sitetest::WriteText(conf, "site = www\nhelicorder = /bin/true\nchannel sta=ANMO chan=BHZ\n");
        EXPECT_EQ(RunHelisite({conf}, dir / "err.txt"), 3);
        EXPECT_NE(ReadText(dir / "err.txt").find("is a symbolic link of another user"), std::string::npos)
            << ReadText(dir / "err.txt");
        EXPECT_TRUE(fs::is_empty(elsewhere));
    }
}

#endif /* HELISITE_PATH */
