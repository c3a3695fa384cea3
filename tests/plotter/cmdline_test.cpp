/* Command line, usage text, stream specifier and exit statuses. */
#include <cstdio>
#include <functional>
#include <sys/wait.h>

#include "loopback.h"
#include "plotter_test_util.h"
#include "words.h"

using namespace plottest;

namespace {

struct ParseCase {
    const char *name;
    std::vector<std::string> words;
    bool accepted;
    std::function<void()> check;
};

const std::vector<std::string> kRequired = {"sta=anmo", "chan=bhz", "file=out.png"};

std::vector<std::string> With(std::vector<std::string> extra)
{
    std::vector<std::string> words = kRequired;
    words.insert(words.end(), extra.begin(), extra.end());
    return words;
}

class ParseCmdTable : public PlotterTest, public ::testing::WithParamInterface<ParseCase> {};

TEST_P(ParseCmdTable, AppliesWords)
{
    const ParseCase &c = GetParam();
    std::vector<std::string> words = {"helicorder"};
    words.insert(words.end(), c.words.begin(), c.words.end());
    Args args(words);
    EXPECT_EQ(ParseCmd(args.argc(), args.argv()), c.accepted);
    if (c.check)
        c.check();
}

const ParseCase kParseCases[] = {
    {"Defaults", kRequired, true,
     [] {
         EXPECT_EQ(qserver, "127.0.0.1");
         EXPECT_EQ(port, 39136);
         EXPECT_EQ(qlcode, "");
         EXPECT_EQ(sThumbnail, "");
         EXPECT_EQ(cacheFileName, "");
         EXPECT_FLOAT_EQ(ratio, 0.003f);
         EXPECT_EQ(calib, -1.0f);
         EXPECT_EQ(calper, -1.0f);
         EXPECT_EQ(cliplevel, 3);
         EXPECT_FALSE(bVerbose);
     }},
    {"EverySetting",
     With({"server=example.org", "port=40000", "lcode=00", "ratio=0.5", "calib=2.5",
           "calper=1", "cache=c.bin", "clip=5", "-v", "thumbnail=t.png"}),
     true,
     [] {
         EXPECT_EQ(qserver, "example.org");
         EXPECT_EQ(port, 40000);
         EXPECT_EQ(qlcode, "00");
         EXPECT_EQ(ratio, 0.5f);
         EXPECT_EQ(calib, 2.5f);
         EXPECT_EQ(calper, 1.0f);
         EXPECT_EQ(cacheFileName, "c.bin");
         EXPECT_EQ(cliplevel, 5);
         EXPECT_TRUE(bVerbose);
         EXPECT_EQ(sThumbnail, "t.png");
         EXPECT_EQ(qFileName, "out.png");
     }},
    {"LetterCaseOfPrefixIgnoredValueKept", {"STA=ANMO", "Chan=BhZ", "FiLe=Out.PNG"}, true,
     [] {
         EXPECT_EQ(qsta, "ANMO");
         EXPECT_EQ(qchan, "BhZ");
         EXPECT_EQ(qFileName, "Out.PNG");
     }},
    {"MixedCaseStation", With({"Sta=anmo"}), true, [] { EXPECT_EQ(qsta, "anmo"); }},
    {"VerboseForms", With({"-verbose"}), true, [] { EXPECT_TRUE(bVerbose); }},
    {"VerboseUpperCase", With({"-V"}), true, [] { EXPECT_TRUE(bVerbose); }},
    {"VerboseAnySuffix", With({"-vx=1"}), true, [] { EXPECT_TRUE(bVerbose); }},
    {"LastValueWins", With({"sta=first", "sta=second"}), true,
     [] { EXPECT_EQ(qsta, "second"); }},
    {"EmptyServerFallsBack", With({"server="}), true,
     [] { EXPECT_EQ(qserver, "127.0.0.1"); }},
    {"NumbersInEveryForm", With({"clip=12", "ratio=-2e-3", "calib=0", "calper=+1.5"}), true,
     [] {
         EXPECT_EQ(cliplevel, 12);
         EXPECT_EQ(ratio, -0.002f);
         EXPECT_EQ(calib, 0.0f);
         EXPECT_EQ(calper, 1.5f);
     }},
    {"PortLimits", With({"port=1", "port=65535"}), true, [] { EXPECT_EQ(port, 65535); }},
    {"PortNotANumber", With({"port=p"}), false, nullptr},
    {"PortZero", With({"port=0"}), false, nullptr},
    {"PortAbove16Bits", With({"port=70000"}), false, nullptr},
    {"PortOverflowing", With({"port=99999999999999999999"}), false, nullptr},
    {"StationOfEightCharacters", With({"sta=ANMOANMO"}), false, nullptr},
    {"StationOfSevenCharacters", With({"sta=ANMOANM"}), true, nullptr},
    {"ChannelOfFourCharacters", With({"chan=BHZZ"}), false, nullptr},
    {"LocationOfThreeCharacters", With({"lcode=000"}), false, nullptr},
    {"TimeoutDefault", kRequired, true, [] { EXPECT_EQ(runTimeout, 120.0); }},
    {"TimeoutSeconds", With({"timeout=2.5"}), true, [] { EXPECT_EQ(runTimeout, 2.5); }},
    {"TimeoutNone", With({"Timeout=0"}), true, [] { EXPECT_EQ(runTimeout, 0.0); }},
    {"TimeoutNegative", With({"timeout=-1"}), false, nullptr},
    {"TimeoutNotANumber", With({"timeout=10s"}), false, nullptr},
    {"EmptyStationRejected", {"sta=", "chan=bhz", "file=out.png"}, false, nullptr},
    {"MissingStationRejected", {"chan=bhz", "file=out.png"}, false, nullptr},
    {"MissingChannelRejected", {"sta=anmo", "file=out.png"}, false, nullptr},
    {"MissingFileRejectedServerStillSet", {"sta=anmo", "chan=bhz"}, false,
     [] { EXPECT_EQ(qserver, "127.0.0.1"); }},
    {"StationWordNotAPrefix", With({"station=X"}), false, nullptr},
    {"UnknownWordStopsAtOnce", {"stax=1", "sta=anmo", "chan=bhz", "file=o.png"}, false,
     [] { EXPECT_EQ(qsta, ""); }},
    {"WordWithoutEquals", With({"sta"}), false, nullptr},
    {"EmptyWord", With({""}), false, nullptr},
};

INSTANTIATE_TEST_SUITE_P(Words, ParseCmdTable, ::testing::ValuesIn(kParseCases),
                         [](const auto &info) { return std::string(info.param.name); });

const char kUsageBody[] =
    "Parameters:\n"
    "file=string\t\t\t-output bitmap file name. PNG format. *required*\n"
    "thumbnail=string\t-thumbnail name. PNG format. *if required*\n"
    "server=string\t\t-sets the name of the server to the specified string. Default value is 127.0.0.1\n"
    "port=int\t\t\t-sets the port number. Default value is 39136\n"
    "sta=string\t\t\t-station name. *required*\n"
    "chan=string\t\t\t-channel name. *required*\n"
    "lcode=string\t\t-location code. *if required*\n"
    "ratio=float\t\t\t-pixel/count ratio. Default value is 0.003\n"
    "calib=float\t\t\t-calibration value.\n"
    "calper=float\t\t-calibration period.\n"
    "cache=file name\t\t-file to keep downloaded data which will be used in the next session\n"
    "clip=int\t\t\t- trace clip level. Default value is 3\n"
    "-v\t\t\t\t\t-verbose\n"
    "timeout=seconds\t\t-longest time of the whole run, 0 for no bound. Default value is 120\n"
    "filter=hp:F|lp:F|bp:F1:F2|auto\t-4th-order Butterworth filter, Hz\n"
    "detrend=on\t\t\t-take a straight line off each hour instead of its mean\n"
    "colors=RRGGBB,...\t-line colours cycled hour by hour\n"
    "clipcolor=RRGGBB\t-colour of the clipped parts. Default value is red once colours are on\n"
    "gaps=shade\t\t\t-shade the columns where samples are missing\n"
    "tz=Area/City\t\t-hour labels in local time\n"
    "events=file name\t-mark the earthquakes of an event text file\n"
    "minmag=float\t\t-smallest magnitude marked\n"
    "label=on\t\t\t-a line under the frame with the scale, filter, time zone and times\n"
    "width=int height=int\t-picture size in pixels, 300 to 8000. Default value is 1000 x 600\n"
    "hours=int\t\t\t-hours shown, 1 to 72. Default value is 24\n"
    "minutes=int\t\t\t-minutes per line: 5, 10, 15, 20, 30, 60 or 120. Default value is 60\n"
    "thumbscale=float\t-thumbnail size as a factor, 0.05 to 1. Default value is 0.2\n"
    "title=text\t\t\t-title under the frame in place of the station and date\n"
    "check=on\t\t\t-check the words (and the events file), connect to nothing, write nothing\n"
    "eventwarn=off\t\t-no message for each bad line of the events file\n"
    "ratio=auto\t\t\t-the scale from the samples, a 1-2-5 step of counts per trace\n"
    "eventcolor=RRGGBB\t-colour of the event marks. Default value is blue, or one unlike colors=\n"
    "end=TIME\t\t\t-draw the window ending at TIME (YYYY-MM-DDThh:mm:ssZ or seconds since 1970); the cache is only read\n";

TEST_F(PlotterTest, StreamSpecIsLowerCaseAndEndsInDotWithoutLocation)
{
    qsta = "ANMO";
    qchan = "BHZ";
    EXPECT_EQ(BuildStreamSpec(), "+anmo.bhz.");
    qlcode = "0A";
    EXPECT_EQ(BuildStreamSpec(), "+anmo.bhz.0a");
    EXPECT_EQ(qsta, "ANMO");
}

TEST_F(PlotterTest, InvalidCommandLinePrintsUsageAndWritesNothing)
{
    ScratchDir dir(false);
    Args args({"myprog", "sta=anmo", "chan=bhz", "cache=c.bin", "bogus=1", "file=out.png"});
    testing::internal::CaptureStdout();
    int status = RunHelicorder(args.argc(), args.argv(), 1700000000);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(status, -1);
    EXPECT_EQ(out, std::string("Usage: myprog parameters\n") + kUsageBody);
    EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

TEST_F(PlotterTest, MissingRequiredWordIsNamed)
{
    const std::pair<std::vector<std::string>, const char *> cases[] = {
        {{"chan=bhz", "file=x.png"}, "helicorder: sta= missing: it is required\n"},
        {{"sta=anmo", "file=x.png"}, "helicorder: chan= missing: it is required\n"},
        {{"sta=anmo", "chan=bhz"}, "helicorder: file= missing: it is required\n"},
    };
    for (const auto &[words, message] : cases) {
        ResetSettings();
        std::vector<std::string> all = {"helicorder"};
        all.insert(all.end(), words.begin(), words.end());
        Args args(all);
        testing::internal::CaptureStderr();
        EXPECT_FALSE(ParseCmd(args.argc(), args.argv()));
        EXPECT_EQ(testing::internal::GetCapturedStderr(), message);
    }
}

TEST_F(PlotterTest, UsageErrorsNameTheWordAndWhy)
{
    const std::pair<const char *, const char *> cases[] = {
        {"port=70000", "helicorder: port=70000: not a TCP port number (1 to 65535)\n"},
        {"sta=ANMOANMO", "helicorder: sta=ANMOANMO: a station code has at most 7 characters\n"},
        {"chan=BHZZ", "helicorder: chan=BHZZ: a channel code has at most 3 characters\n"},
        {"lcode=000", "helicorder: lcode=000: a location code has at most 2 characters\n"},
        {"timeout=x", "helicorder: timeout=x: not a number of seconds (0 for no bound)\n"},
        {"port=65535x", "helicorder: port=65535x: not a TCP port number (1 to 65535)\n"},
        {"ratio=abc", "helicorder: ratio=abc: not a number\n"},
        {"ratio=0,003",
         "helicorder: ratio=0,003: not a number (write the decimal point as \".\": 0.003)\n"},
        {"ratio=0.25abc", "helicorder: ratio=0.25abc: not a number\n"},
        {"ratio=0", "helicorder: ratio=0: pixels per count cannot be 0\n"},
        {"ratio=1e-60", "helicorder: ratio=1e-60: pixels per count cannot be 0\n"},
        {"ratio=nan", "helicorder: ratio=nan: not a number\n"},
        {"ratio=inf", "helicorder: ratio=inf: not a number\n"},
        {"ratio=0x10", "helicorder: ratio=0x10: not a number\n"},
        {"ratio=1e39", "helicorder: ratio=1e39: out of range (-3.4e+38 to 3.4e+38)\n"},
        {"ratio=", "helicorder: ratio=: not a number\n"},
        {"clip=three", "helicorder: clip=three: not a number\n"},
        {"clip=7x", "helicorder: clip=7x: not a number\n"},
        {"clip=2.5", "helicorder: clip=2.5: not a whole number\n"},
        {"clip=0", "helicorder: clip=0: out of range (1 to 1000)\n"},
        {"calib=1e999", "helicorder: calib=1e999: not a number\n"},
        {"calper=-", "helicorder: calper=-: not a number\n"},
        {"minmag=4,5", "helicorder: minmag=4,5: not a number (write the decimal point as \".\": 4.5)\n"},
        {"minmag=25", "helicorder: minmag=25: out of range (-20 to 20)\n"},
        {"filter=bp:5:1", "helicorder: filter=bp:5:1: corners out of order (bp:F1:F2 with F1 < F2)\n"},
        {"filter=hp:0", "helicorder: filter=hp:0: corners must be above 0 Hz\n"},
        {"filter=lp:-1", "helicorder: filter=lp:-1: corners must be above 0 Hz\n"},
        {"filter=bp:0,5:2",
         "helicorder: filter=bp:0,5:2: a corner is not a number (write the decimal point as \".\")\n"},
        {"colors=FF00", "helicorder: colors=FF00: expected up to 24 colours RRGGBB separated by commas\n"},
        {"tz=Europe/Zurik", "helicorder: tz=Europe/Zurik: unknown time zone (expected a name of the "
                            "zone database such as Europe/Zurich)\n"},
        {"check=yes", "helicorder: check=yes: expected on or off\n"},
        {"stax=1", "helicorder: stax=1: unknown word\n"},
        {"sta", "helicorder: sta: unknown word\n"},
    };
    ScratchDir dir(false);
    for (const auto &[word, message] : cases) {
        ResetSettings();
        Args args({"helicorder", "sta=anmo", "chan=bhz", "file=out.png", "cache=c.bin", word});
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        EXPECT_EQ(RunHelicorder(args.argc(), args.argv(), 1700000000), -1) << word;
        std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(testing::internal::GetCapturedStderr(), message);
        EXPECT_EQ(out.rfind("Usage: helicorder parameters\n", 0), 0u) << word;
    }
    EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

/* check=on: the words are judged as a run would judge them, and nothing else happens: no
 * connection, no file.  An events file is read and its faults said, which leaves the status
 * alone. */
TEST_F(PlotterTest, CheckJudgesTheWordsAndDoesNothingElse)
{
    ScratchDir dir(false);
    WriteFile(dir / "ev.txt",
              "ev1|2023-11-14T05:30:00|0|0|10|us|us|us|ev1|mb|5.2|us|KEPT\n"
              "ev2|2023-11-14T05:30:00|0|0|10|us|us|us|ev2|mb|big|us|BAD\n");
    heli_test::LoopbackServer server([](int fd, int) { ::close(fd); });
    ASSERT_TRUE(server.ok());
    const std::string port = "port=" + std::to_string(server.Port());
    struct Case {
        std::vector<std::string> words;
        int status;
        std::vector<std::string> said;   /* lines of the standard error, in order */
    } cases[] = {
        {{"ratio=0.01", "filter=bp:1:5", "tz=Europe/Zurich"}, kExitDone, {}},
        {{"ratio=0,003"}, kExitUsage,
         {"helicorder: ratio=0,003: not a number (write the decimal point as \".\": 0.003)"}},
        {{"filter=bp:5:1"}, kExitUsage,
         {"helicorder: filter=bp:5:1: corners out of order (bp:F1:F2 with F1 < F2)"}},
        {{"end=2030-01-01T00:00:00Z"}, kExitUsage,
         {"helicorder: end=2030-01-01T00:00:00Z: later than the clock; only a past window can "
          "be drawn"}},
        {{"events=" + dir / "ev.txt"}, kExitDone,
         {"helicorder: events file " + dir / "ev.txt" + ", line 2 skipped: bad magnitude \"big\""}},
        {{"events=" + dir / "ev.txt", "eventwarn=off"}, kExitDone,
         {"helicorder: events file " + dir / "ev.txt" + ", line 2 skipped: bad magnitude \"big\""}},
        {{"events=" + dir / "none.txt"}, kExitDone,
         {"helicorder: events file " + dir / "none.txt" +
          " cannot be opened: No such file or directory"}},
        {{"events=ev.txt"}, kExitDone,
         {"helicorder: events file ev.txt: a relative name, read from the folder each run starts in",
          "helicorder: events file ev.txt, line 2 skipped: bad magnitude \"big\""}},
    };
    for (const Case &c : cases) {
        ResetSettings();
        std::vector<std::string> words = {"helicorder", "check=on", "sta=anmo", "chan=bhz",
                                          "file=out.png", "cache=c.bin", "thumbnail=t.png", port};
        words.insert(words.end(), c.words.begin(), c.words.end());
        Args args(words);
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        EXPECT_EQ(RunHelicorder(args.argc(), args.argv(), 1700000000), c.status) << c.words[0];
        const std::string out = testing::internal::GetCapturedStdout();
        const std::string err = testing::internal::GetCapturedStderr();
        std::string expected;
        for (const std::string &line : c.said)
            expected += line + "\n";
        EXPECT_EQ(err, expected);
        EXPECT_EQ(out.empty(), c.status == kExitDone) << out;
    }
    EXPECT_EQ(server.Accepted(), 0);
    for (const auto &entry : std::filesystem::directory_iterator(dir.path()))
        EXPECT_EQ(entry.path().filename(), "ev.txt");
}

#ifdef HELICORDER_PATH
/* Runs the program in dir with the given words; returns the exit status and stdout. */
int RunProgram(const std::string &words, std::string *out)
{
    std::string cmd = std::string(HELICORDER_PATH) + " " + words + " 2>/dev/null";
    FILE *p = popen(cmd.c_str(), "r");
    if (p == nullptr)
        return -1000;
    char buf[4096];
    size_t n;
    out->clear();
    while ((n = fread(buf, 1, sizeof buf, p)) > 0)
        out->append(buf, n);
    int rc = pclose(p);
    return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1000;
}

TEST(HelicorderProgram, InvalidCommandLineExits255WithUsage)
{
    ScratchDir dir(false);
    std::string out;
    EXPECT_EQ(RunProgram("sta=anmo chan=bhz", &out), 255);
    EXPECT_EQ(out, std::string("Usage: ") + HELICORDER_PATH + " parameters\n" + kUsageBody);
    EXPECT_EQ(RunProgram("", &out), 255);
    EXPECT_EQ(RunProgram("sta=anmo chan=bhz file=x.png stax=1", &out), 255);
    EXPECT_FALSE(std::filesystem::exists(dir / "x.png"));
}
#endif

} // namespace
