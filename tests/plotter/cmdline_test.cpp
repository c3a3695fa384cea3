/* Command line, usage text, stream specifier and exit statuses. */
#include <cstdio>
#include <functional>
#include <sys/wait.h>

#include "plotter_test_util.h"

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
    {"NoNumbersGiveZero", With({"clip=abc", "ratio=x", "calib=", "calper=-"}), true,
     [] {
         EXPECT_EQ(cliplevel, 0);
         EXPECT_EQ(ratio, 0.0f);
         EXPECT_EQ(calib, 0.0f);
         EXPECT_EQ(calper, 0.0f);
     }},
    {"PortLimits", With({"port=1", "port=65535x"}), true, [] { EXPECT_EQ(port, 65535); }},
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
    {"LeadingDigitsCount", With({"clip=7x", "ratio=0.25abc"}), true,
     [] {
         EXPECT_EQ(cliplevel, 7);
         EXPECT_EQ(ratio, 0.25f);
     }},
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
    "title=text\t\t\t-title under the frame in place of the station and date\n";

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

TEST_F(PlotterTest, UsageErrorsNameTheWordAndWhy)
{
    const std::pair<const char *, const char *> cases[] = {
        {"port=70000", "helicorder: port=70000: not a TCP port number (1 to 65535)\n"},
        {"sta=ANMOANMO", "helicorder: sta=ANMOANMO: a station code has at most 7 characters\n"},
        {"chan=BHZZ", "helicorder: chan=BHZZ: a channel code has at most 3 characters\n"},
        {"lcode=000", "helicorder: lcode=000: a location code has at most 2 characters\n"},
        {"timeout=x", "helicorder: timeout=x: not a number of seconds (0 for no bound)\n"},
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
