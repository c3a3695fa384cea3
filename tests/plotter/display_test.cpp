/* Local time, event marks and the label line, checked by their texts and the pixels they
 * leave. */
#include <cstdio>
#include <cstring>

#include "display.h"
#include "png_read.h"
#include "plotter_test_util.h"
#include "words.h"

using namespace plottest;

namespace {

const time_t kNow = 1700000000;   /* 2023-11-14 22:13:20 UTC */

/* The rows' centre lines of the default picture: 24 hour lines 22 pixels apart. */
void PlaceDefaultRows()
{
    for (int i = 0; i < 24; i++)
        xMid[i] = 556 - 22 * i;
}

std::vector<std::string> RowLabels(REAL64 begtime)
{
    std::vector<std::string> labels;
    for (int i = 0; i < 24; i++)
        labels.push_back(ZoneHourLabel(begtime + 3600.0 * i));
    return labels;
}

/* True when rows y0..y1 of a and b are the same. */
bool SameBand(const pngwriter &a, const pngwriter &b, int y0, int y1)
{
    for (int y = y0; y <= y1; y++)
        for (int x = 1; x <= nMaxX; x++)
            for (int c = 1; c <= 3; c++)
                if (a.read(x, y, c) != b.read(x, y, c))
                    return false;
    return true;
}

bool IsColour(const pngwriter &p, int x, int y, const Colour &c)
{
    return p.read(x, y, 1) == c.r && p.read(x, y, 2) == c.g && p.read(x, y, 3) == c.b;
}

class ZoneTest : public PlotterTest {};

TEST_F(ZoneTest, LabelsAcrossBothDaylightSavingChanges)
{
    ASSERT_TRUE(SetZone("Europe/Zurich"));
    /* Spring: at 01:00 UTC on 29 March the clocks go from 02:00 CET to 03:00 CEST. */
    std::vector<std::string> spring = RowLabels((REAL64)Utc(2026, 3, 28, 22));
    EXPECT_EQ(spring[0], "23:00 CET");
    EXPECT_EQ(spring[1], "00:00 CET");
    EXPECT_EQ(spring[2], "01:00 CET");
    EXPECT_EQ(spring[3], "03:00 CEST");   /* 02:00 never happens */
    EXPECT_EQ(spring[23], "23:00 CEST");
    /* Autumn: at 01:00 UTC on 25 October 03:00 CEST becomes 02:00 CET again. */
    std::vector<std::string> autumn = RowLabels((REAL64)Utc(2026, 10, 24, 22));
    EXPECT_EQ(autumn[0], "00:00 CEST");
    EXPECT_EQ(autumn[2], "02:00 CEST");
    EXPECT_EQ(autumn[3], "02:00 CET");    /* the repeated hour */
    EXPECT_EQ(autumn[4], "03:00 CET");
    /* The date line follows the local date. */
    EXPECT_EQ(ZoneDate((REAL64)Utc(2026, 10, 24, 22)), "2026.10.25 CEST");
    /* Zones off the whole hour, and no zone. */
    ASSERT_TRUE(SetZone("Asia/Kolkata"));
    EXPECT_EQ(ZoneHourLabel((REAL64)Utc(2026, 1, 1, 0)), "05:30 IST");
    ASSERT_TRUE(SetZone(""));
    EXPECT_EQ(ZoneHourLabel((REAL64)Utc(2026, 1, 1, 0)), "00:00 UTC");
}

TEST_F(ZoneTest, UnknownZoneIsACommandLineError)
{
    for (const char *zone : {"Mars/Olympus", "../../etc/passwd", ""}) {
        ResetSettings();
        Args args({"helicorder", "sta=A", "chan=BHZ", "file=x.png", std::string("tz=") + zone});
        testing::internal::CaptureStderr();
        const bool ok = ParseCmd(args.argc(), args.argv());
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(ok, zone[0] == '\0') << zone;
        if (!ok) {
            EXPECT_NE(err.find("unknown time zone"), std::string::npos) << err;
        }
    }
}

TEST_F(ZoneTest, FrameShowsLocalHoursAndUtcHoursAtTheRightEdge)
{
    if (!HaveSystemFont())
        GTEST_SKIP() << "no system font";
    ScratchDir dir(true);
    qsta = "ANMO";
    qchan = "BHZ";
    ASSERT_TRUE(SetZone("Europe/Zurich"));
    const REAL64 begtime = (REAL64)Utc(2026, 10, 24, 23);
    pngwriter paint(nMaxX, nMaxY, 1.0, "unused.png");
    int xw1, xw2, yw1, yw2;
    drawAxes(begtime, paint, xw1, xw2, yw1, yw2, nMaxY);

    char utc[] = "00 UTC";
    EXPECT_EQ(xw2, 998 - paint.get_text_width(face_path, 11, utc) - 6);
    int widest = 0;
    for (std::string &label : RowLabels(begtime))
        widest = std::max(widest, paint.get_text_width(face_path, 11, label.data()));
    EXPECT_EQ(xw1, widest + 6);

    /* Each row's labels, drawn by hand on a clean picture, leave the same pixels. */
    pngwriter ref(nMaxX, nMaxY, 1.0, "ref.png");
    std::vector<std::string> labels = RowLabels(begtime);
    for (int i = 0; i < 24; i++) {
        ref.plot_text(face_path, 11, 1, xMid[i] - 5, 0.0, labels[i].data(), 0, 0, 0);
        char hour[16];
        snprintf(hour, sizeof hour, "%02d UTC", (23 + i) % 24);
        ref.plot_text(face_path, 11, xw2 + 4, xMid[i] - 5, 0.0, hour, 0, 0, 0);
        ref.line(widest, xMid[i], widest + 5, xMid[i], 0, 0, 0);
    }
    for (int x = 1; x <= nMaxX; x++) {
        if (x >= xw1 && x <= xw2)
            continue;
        for (int y = yw1 + 1; y < yw2; y++)
            ASSERT_EQ(paint.read(x, y, 1), ref.read(x, y, 1)) << x << "," << y;
    }
    /* The title gives the local date: 23:00 UTC on the 24th is already the 25th in Zurich. */
    pngwriter title(nMaxX, nMaxY, 1.0, "ref.png");
    char text[] = "ANMO::BHZ:: Start date 2026.10.25 CEST";
    title.plot_text(face_path, 11, xw1, yw1 - 15, 0.0, text, 0, 0, 0);
    EXPECT_TRUE(SameBand(paint, title, 1, yw1 - 1));
}

const char kEvents[] =
    "#EventID|Time|Latitude|Longitude|Depth/km|Author|Catalog|Contributor|ContributorID|"
    "MagType|Magnitude|MagAuthor|EventLocationName\n"
    "ev1|2023-11-14T05:30:00.000|35.1|-106.6|10|us|us|us|ev1|mb|5.2|us|NEW MEXICO\n"
    "ev2|2023-11-14T06:00:00Z|35.1|-106.6|10|us|us|us|ev2|ml|3.1|us|SMALL ONE\n"
    "ev3|2023-11-13T05:30:00|0|0|10|us|us|us|ev3|mb|6.0|us|BEFORE THE WINDOW\n"
    "ev4|2023-11-14T07:00:00|0|0|10|us|us|us|ev4|mb|6.0\n"
    "ev5|2023-13-14T07:00:00|0|0|10|us|us|us|ev5|mb|6.0|us|MONTH 13\n"
    "\r\n"
    "ev6|2023-11-14T08:00:00|0|0|10|us|us|us|ev6|mb|big|us|WORDY\n"
    "ev7|2023-11-14T09:15:00|0|0|10|us|us|us|ev7|||us|NO MAGNITUDE\r\n";

TEST_F(PlotterTest, EventsFileKeepsTheWindowsEventsAndNamesBadLines)
{
    ScratchDir dir(false);
    WriteFile(dir / "ev.txt", kEvents);
    std::vector<Event> events;
    testing::internal::CaptureStderr();
    ASSERT_TRUE(LoadEvents(dir / "ev.txt", (REAL64)Utc(2023, 11, 13, 23), (REAL64)kNow, &events));
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[0].time, (REAL64)Utc(2023, 11, 14, 5, 30));
    EXPECT_FLOAT_EQ(events[0].magnitude, 5.2f);
    EXPECT_EQ(events[0].region, "NEW MEXICO");
    EXPECT_EQ(events[1].time, (REAL64)Utc(2023, 11, 14, 6));
    EXPECT_FALSE(events[2].hasMagnitude);
    EXPECT_EQ(events[2].region, "NO MAGNITUDE");
    EXPECT_NE(err.find("line 5 skipped: expected 13 fields"), std::string::npos) << err;
    EXPECT_NE(err.find("line 6 skipped: bad origin time"), std::string::npos) << err;
    EXPECT_NE(err.find("line 8 skipped: bad magnitude \"big\""), std::string::npos) << err;
    EXPECT_EQ(err.find("line 7"), std::string::npos) << err;

    /* eventwarn=off: the same events without a word on the lines; a missing file is said. */
    Args quiet({"helicorder", "sta=A", "chan=BHZ", "file=x.png", "eventwarn=off"});
    ASSERT_TRUE(ParseCmd(quiet.argc(), quiet.argv()));
    std::vector<Event> again;
    testing::internal::CaptureStderr();
    ASSERT_TRUE(LoadEvents(dir / "ev.txt", (REAL64)Utc(2023, 11, 13, 23), (REAL64)kNow, &again));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(again.size(), 3u);
    testing::internal::CaptureStderr();
    EXPECT_FALSE(LoadEvents(dir / "missing.txt", 0, 1e10, &events));
    EXPECT_NE(testing::internal::GetCapturedStderr().find("cannot be opened"), std::string::npos);
}

/* A NUL byte inside a line, or a line too long to be one, costs that line only: neither a
 * prefix before the NUL nor the tail of a long line is read as an event. */
TEST_F(PlotterTest, EventsFileSkipsLinesWithNulBytesOrTooLong)
{
    const std::string good = "ev1|2023-11-14T05:30:00|0|0|10|us|us|us|ev1|mb|5.2|us|KEPT\n";
    const std::string prefix = "ev2|2023-11-14T06:00:00|0|0|10|us|us|us|ev2|mb|4.0|us|CUT";
    const std::string tail = "|ev3|2023-11-14T07:00:00|0|0|10|us|us|us|ev3|mb|4.0|us|TAIL";
    std::string bytes = prefix + std::string(1, '\0') + "x" + "\n";
    bytes += prefix + std::string(1, '\0') + std::string(5000, 'x') + "\n";
    bytes += std::string(5000, 'x') + "\n" + tail.substr(1) + "\n";
    bytes += std::string(4100, 'x') + tail + "\n";
    bytes += good;
    ScratchDir dir(false);
    WriteFile(dir / "ev.txt", bytes);
    std::vector<Event> events;
    testing::internal::CaptureStderr();
    ASSERT_TRUE(LoadEvents(dir / "ev.txt", (REAL64)Utc(2023, 11, 13, 23), (REAL64)kNow, &events));
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_EQ(events.size(), 2u) << err;
    EXPECT_EQ(events[0].region, "TAIL");
    EXPECT_EQ(events[1].region, "KEPT");
    EXPECT_NE(err.find("line 1 skipped: it holds a NUL byte"), std::string::npos) << err;
    EXPECT_NE(err.find("line 2 skipped: longer than"), std::string::npos) << err;
    EXPECT_NE(err.find("line 3 skipped: longer than"), std::string::npos) << err;
    EXPECT_NE(err.find("line 5 skipped: longer than"), std::string::npos) << err;
}

TEST_F(PlotterTest, EventIsMarkedAtItsColumnAndRowWithItsMagnitude)
{
    if (!HaveSystemFont())
        GTEST_SKIP() << "no system font";
    ScratchDir dir(true);
    PlaceDefaultRows();
    const REAL64 begtime = 1699999200.0;
    const int xw1 = 98, xw2 = 998;
    Event big;
    big.time = begtime + 5 * 3600 + 1800;   /* row 5, middle column */
    big.magnitude = 5.2f;
    big.hasMagnitude = true;
    big.region = "NEW MEXICO";
    Event late = big;   /* at the start of its hour: no room before, the text goes after */
    late.time = begtime + 9 * 3600 + 8;
    late.region = "EARLY";
    Event small = big;
    small.time = begtime + 7 * 3600 + 900;
    small.magnitude = 3.0f;
    minMagnitude = 4.0f;
    bMinMagnitude = TRUE;
    pngwriter paint(nMaxX, nMaxY, 1.0, "unused.png");
    DrawEvents({big, late, small}, begtime, paint, xw1, xw2);

    const Colour blue = {0, 0, 65535};
    const int x = xw1 + 450, y = 556 - 22 * 5;
    for (int dy = -11; dy <= 11; dy++)
        EXPECT_TRUE(IsColour(paint, x, y + dy, blue)) << dy;
    EXPECT_TRUE(IsWhite(paint, x - 1, y));
    EXPECT_TRUE(IsWhite(paint, x + 1, y));
    /* "M5.2 NEW MEXICO" just before the mark. */
    char text[] = "M5.2 NEW MEXICO";
    const int w = paint.get_text_width(face_path, 9, text);
    pngwriter ref(nMaxX, nMaxY, 1.0, "ref.png");
    ref.plot_text(face_path, 9, x - 4 - w, y + 2, 0.0, text, 0, 0, 65535);
    for (int px = xw1; px < x - 2; px++)
        for (int py = y - 10; py <= y + 10; py++)
            ASSERT_EQ(paint.read(px, py, 1), ref.read(px, py, 1)) << px << "," << py;
    char early[] = "M5.2 EARLY";
    ref.plot_text(face_path, 9, xw1 + 2 + 4, 556 - 22 * 9 + 2, 0.0, early, 0, 0, 65535);
    for (int px = xw1 + 4; px < xw2; px++)
        for (int py = 556 - 22 * 9 - 10; py <= 556 - 22 * 9 + 10; py++)
            ASSERT_EQ(paint.read(px, py, 1), ref.read(px, py, 1)) << px << "," << py;
    /* The event below minmag= leaves row 7 white. */
    for (int px = xw1; px <= xw2; px++)
        EXPECT_TRUE(IsWhite(paint, px, 556 - 22 * 7)) << px;
}

/* A region name too long for either side of its mark is cut to stay inside the frame, on
 * its light box; the marks take a colour unlike the lines' colours, or eventcolor=. */
TEST_F(PlotterTest, EventTextStaysInsideTheFrameInAColourOfItsOwn)
{
    if (!HaveSystemFont())
        GTEST_SKIP() << "no system font";
    ScratchDir dir(true);
    PlaceDefaultRows();
    const REAL64 begtime = 1699999200.0;
    const int xw1 = 98, xw2 = 998;
    Event e;
    e.time = begtime + 3 * 3600 + 1800;   /* row 3, mid frame */
    e.magnitude = 7.1f;
    e.hasMagnitude = true;
    e.region = std::string(60, 'W') + " ISLANDS REGION";
    const Colour box = {0xFFFF, 0xFFFF, 0xE8E8};
    struct Case {
        std::vector<std::string> words;
        Colour marks;
    } cases[] = {
        {{}, {0, 0, 65535}},
        {{"colors=0000FF,000080"}, {0xC0C0, 0, 0xC0C0}},
        {{"colors=101010", "eventcolor=00FF00"}, {0, 65535, 0}},
    };
    for (const Case &c : cases) {
        std::vector<std::string> words = {"helicorder", "sta=A", "chan=BHZ", "file=x.png"};
        words.insert(words.end(), c.words.begin(), c.words.end());
        Args args(words);
        ResetSettings();
        PlaceDefaultRows();
        ASSERT_TRUE(ParseCmd(args.argc(), args.argv()));
        pngwriter paint(nMaxX, nMaxY, 1.0, "unused.png");
        DrawEvents({e}, begtime, paint, xw1, xw2);
        const int y = 556 - 22 * 3;
        int text = 0, boxed = 0, outside = 0;
        for (int px = 1; px <= nMaxX; px++)
            for (int py = y - 12; py <= y + 12; py++) {
                if (IsWhite(paint, px, py))
                    continue;
                outside += px <= xw1 || px >= xw2;
                text += IsColour(paint, px, py, c.marks);
                boxed += IsColour(paint, px, py, box);
            }
        EXPECT_EQ(outside, 0);
        EXPECT_GT(text, 200);
        EXPECT_GT(boxed, 2000);
    }
    /* eventcolor= that the lines' colours could be taken for is refused. */
    ResetSettings();
    Args close({"helicorder", "sta=A", "chan=BHZ", "file=x.png", "eventcolor=0000F0",
                "colors=000000,0000FF"});
    testing::internal::CaptureStderr();
    EXPECT_FALSE(ParseCmd(close.argc(), close.argv()));
    EXPECT_EQ(testing::internal::GetCapturedStderr().rfind("helicorder: eventcolor=0000F0: too close", 0),
              0u);
}

class LabelTest : public PlotterTest {};

TEST_F(LabelTest, TextStatesScaleFilterZoneAndTimes)
{
    std::string stale;
    EXPECT_EQ(LabelText((REAL64)kNow - 60, kNow, &stale),
              "7333 counts per trace; unfiltered; time UTC; newest 2023-11-14 22:12:20 UTC; "
              "made 2023-11-14 22:13:20 UTC");
    EXPECT_EQ(stale, "");

    ratio = 0.01f;
    calib = 2.0f;
    calper = 1.0f;
    ASSERT_TRUE(ParseFilter("bp:1:5", &filterSpec));
    bDetrend = TRUE;
    ASSERT_TRUE(SetZone("Europe/Zurich"));
    zoneName = "Europe/Zurich";
    EXPECT_EQ(LabelText((REAL64)kNow - 16 * 60, kNow, &stale),
              "2200 velocity units (calibrated) per trace; bp 1-5 Hz, hourly line removed; "
              "time Europe/Zurich; made 2023-11-14 23:13:20 CET");
    EXPECT_EQ(stale, "no data since 2023-11-14 22:57:20 CET");
    LabelText(-1, kNow, &stale);
    EXPECT_EQ(stale, "no data");

    /* ratio=auto with nothing to set the scale from says so beside the scale drawn. */
    bAutoRatio = TRUE;
    autoCountsPerTrace = 0;
    EXPECT_EQ(ScaleText(), "auto scale: no samples to set it, 2200 velocity units (calibrated) per trace");
}

TEST_F(LabelTest, LineUnderTheFrameAndTheStalePartInTheClipColour)
{
    if (!HaveSystemFont())
        GTEST_SKIP() << "no system font";
    ScratchDir dir(true);
    DataBlock b = MakeDataBlock(1.0f, (REAL64)kNow - 3600, 60);   /* newest sample 59:01 ago */
    DataArray.push_back(b);
    pngwriter paint(nMaxX, nMaxY, 1.0, "unused.png");
    DrawLabel(paint, 98, 998, 28, kNow);

    /* Too long for one line beside the frame: the parts up to the time zone stay there,
     * the time made and the warning take a second line below, both right-aligned. The
     * time is the newest sample's. */
    std::string stale;
    LabelText((REAL64)kNow - 3541, kNow, &stale);
    ASSERT_EQ(stale, "no data since 2023-11-14 21:14:19 UTC");
    std::string first = "7333 counts per trace; unfiltered; time UTC";
    std::string made = "made 2023-11-14 22:13:20 UTC";
    std::string warning = "; " + stale;
    const int w1 = paint.get_text_width(face_path, 9, first.data());
    const int w = paint.get_text_width(face_path, 9, made.data());
    const int ww = paint.get_text_width(face_path, 9, warning.data());
    pngwriter ref(nMaxX, nMaxY, 1.0, "ref.png");
    ref.plot_text(face_path, 9, 998 - w1, 13, 0.0, first.data(), 0, 0, 0);
    const int x = 998 - w - ww;
    ref.plot_text(face_path, 9, x, 2, 0.0, made.data(), 0, 0, 0);
    ref.plot_text(face_path, 9, x + w, 2, 0.0, warning.data(), 65535, 0, 0);
    EXPECT_TRUE(SameBand(paint, ref, 1, nMaxY));
    /* Some of the warning is pure red. */
    int red = 0;
    for (int px = x + w; px <= 998; px++)
        for (int py = 1; py < 28; py++)
            red += IsColour(paint, px, py, Colour{65535, 0, 0});
    EXPECT_GT(red, 20);
}

/* The label beside the title and within the picture, whatever the codes and the zone (a
 * narrower picture or a title of its own gives the label a line of its own):
 * the pixels the label adds lie right of the title, left of the frame's right edge, and
 * the warning of a stale picture is among them. */
TEST_F(LabelTest, StaysClearOfTheTitleAndInsideThePicture)
{
    if (!HaveSystemFont())
        GTEST_SKIP() << "no system font";
    ScratchDir dir(true);
    const std::vector<std::vector<std::string>> cases = {
        {"sta=ABCDEFG", "lcode=00", "tz=America/Argentina/Buenos_Aires"},
        {"sta=ABCDEFG", "lcode=00", "tz=Europe/Zurich", "filter=bp:0.01:0.5", "detrend=on",
         "calib=2", "calper=1"},
        {"sta=ABCDEFG", "lcode=00", "tz=Pacific/Port_Moresby", "hours=48", "ratio=auto",
         "filter=bp:0.0123456:0.456789"},
        {"tz=Europe/Zurich", "minutes=15"},
    };
    for (const std::vector<std::string> &extra : cases) {
        auto draw = [&](bool label) {
            ResetSettings();
            qsta = extra[0].rfind("sta=", 0) == 0 ? extra[0].substr(4) : "ANMO";
            qchan = "BHZ";
            qlcode = extra.size() > 1 && extra[1] == "lcode=00" ? "00" : "";
            cacheFileName = dir / "c.bin";
            std::filesystem::remove(cacheFileName);
            DataArray.push_back(MakeDataBlock(1.0f, (REAL64)kNow - 7200, 3600));
            SaveCache();
            ResetSettings();
            std::vector<std::string> words = {"helicorder", "sta=ANMO", "chan=BHZ",
                                              "file=out.png", "cache=c.bin",
                                              "server=nonexistent.invalid"};
            words.insert(words.end(), extra.begin(), extra.end());
            if (label)
                words.push_back("label=on");
            Args args(words);
            testing::internal::CaptureStdout();
            testing::internal::CaptureStderr();
            EXPECT_EQ(RunHelicorder(args.argc(), args.argv(), kNow), kExitUnreachable);
            testing::internal::GetCapturedStdout();
            testing::internal::GetCapturedStderr();
            return ReadFile(dir / "out.png");
        };
        const std::string plain = draw(false);
        ASSERT_FALSE(plain.empty());
        std::filesystem::rename(dir / "out.png", dir / "plain.png");
        draw(true);
        const int title = titleRight;
        const heli_test::PngPixels a = heli_test::ReadPng(dir / "plain.png");
        const heli_test::PngPixels b = heli_test::ReadPng(dir / "out.png");
        ASSERT_EQ(a.pixels.size(), b.pixels.size());
        int added = 0, red = 0, left = (int)b.width, right = 0;
        for (size_t i = 0; i < b.pixels.size(); i += 3) {
            if (memcmp(&a.pixels[i], &b.pixels[i], 3) == 0)
                continue;
            const int x = (int)((i / 3) % b.width) + 1;   /* as the drawing counts */
            added++;
            red += b.pixels[i] > 200 && b.pixels[i + 1] < 60;
            left = std::min(left, x);
            right = std::max(right, x);
        }
        const std::string what = extra.back();
        EXPECT_GT(added, 100) << what;
        EXPECT_GT(red, 20) << what << ": the warning shows";
        EXPECT_LT(right, (int)b.width - 1) << what;
        EXPECT_GE(left, 2) << what;
        /* The frame's bottom line is the lowest row mostly black; the title's glyphs stand
         * on a baseline 15 pixels below it, at most 11 pixels tall.  No label pixel in the
         * title's box. */
        int frame = 0;
        for (int row = (int)b.height - 1; row >= 0 && frame == 0; row--) {
            int black = 0;
            for (size_t x = 0; x < b.width; x++)
                black += a.pixels[((size_t)row * b.width + x) * 3] == 0;
            if (black > (int)b.width / 2)
                frame = (int)b.height - row;   /* counted from the bottom, as drawn */
        }
        ASSERT_GT(frame, 20) << what;
        for (size_t i = 0; i < b.pixels.size(); i += 3) {
            const int x = (int)((i / 3) % b.width) + 1;
            const int y = (int)b.height - (int)(i / 3 / b.width);
            if (memcmp(&a.pixels[i], &b.pixels[i], 3) != 0 && y >= frame - 15 &&
                y <= frame - 15 + 11 && x <= title + 2)
                ADD_FAILURE() << what << ": label pixel at " << x << "," << y
                              << " overlaps the title ending at " << title;
        }
    }
}

/* On a line of its own (a narrow picture) the label leaves parts out in order and keeps the
 * stale warning whole, inside the picture. */
TEST_F(LabelTest, OwnLineKeepsTheWarning)
{
    if (!HaveSystemFont())
        GTEST_SKIP() << "no system font";
    ScratchDir dir(true);
    Args args({"helicorder", "sta=ABCDEFG", "chan=BHZ", "lcode=00", "file=f.png", "width=300",
               "label=on", "filter=bp:1:5", "detrend=on", "tz=America/Argentina/Buenos_Aires"});
    ASSERT_TRUE(ParseCmd(args.argc(), args.argv()));
    ApplyShape();
    DataArray.push_back(MakeDataBlock(1.0f, (REAL64)kNow - 7200, 60));
    pngwriter paint(300, nMaxY, 1.0, "unused.png");
    int xw1, xw2, yw1, yw2;
    drawAxes(WindowStartAt((REAL64)kNow, 24, 3600), paint, xw1, xw2, yw1, yw2, nMaxY);
    DrawLabel(paint, xw1, xw2, yw1, kNow);
    int red = 0;
    for (int y = 1; y < yw1 - 15; y++) {
        EXPECT_TRUE(IsWhite(paint, 300, y)) << y;
        for (int x = 1; x <= 300; x++)
            red += IsColour(paint, x, y, Colour{65535, 0, 0});
    }
    EXPECT_GT(red, 40);   /* "no data since ..." whole, in red */
}

} // namespace

namespace {

class GapTest : public PlotterTest {
protected:
    void SetUp() override
    {
        PlotterTest::SetUp();
        PlaceDefaultRows();
    }
    /* n samples at 1 sps, the first at tbeg + 1. */
    void Add(REAL64 tbeg, int n) { DataArray.push_back(MakeDataBlock(1.0f, tbeg, n)); }
    bool Shaded(int x, int y) const { return IsColour(paint, x, y, Colour{0xEBEB, 0xEBEB, 0xEBEB}); }
    static constexpr REAL64 B = 1699999200.0;
    pngwriter paint{nMaxX, nMaxY, 1.0, "unused.png"};
};

TEST_F(GapTest, ColumnsOfABreakAreShadedAndTheRestStaysWhite)
{
    /* One column is 4 s.  Samples up to B + 600 (column 248), then from B + 1201 (column
     * 398): a break.  A second break from B + 3000 to B + 2 * 3600 + 400 spans row 1. */
    Add(B, 600);
    Add(B + 1200, 1800);
    Add(B + 2 * 3600 + 399, 100);
    Add(B + 2 * 3600 + 499 + 2, 100);   /* two intervals late: no break */
    paint.plot(300, 556, 0, 0, 0);       /* a minute line's pixel stays */
    ShadeGaps(B, paint, 98, 998);

    for (int y = 546; y <= 567; y++) {
        EXPECT_FALSE(Shaded(248, y)) << y;
        EXPECT_TRUE(Shaded(249, y)) << y;
        EXPECT_TRUE(Shaded(397, y)) << y;
        EXPECT_FALSE(Shaded(398, y)) << y;
    }
    EXPECT_FALSE(Shaded(249, 568));
    EXPECT_TRUE(IsBlack(paint, 300, 556));
    /* Row 0 after B + 3000 (column 848), all of row 1, row 2 up to B + 2 h + 400 (198). */
    EXPECT_FALSE(Shaded(848, 556));
    EXPECT_TRUE(Shaded(849, 556));
    EXPECT_TRUE(Shaded(997, 556));
    for (int x = 99; x <= 997; x++)
        ASSERT_TRUE(Shaded(x, 534)) << x;
    EXPECT_TRUE(Shaded(99, 512));
    EXPECT_TRUE(Shaded(197, 512));
    EXPECT_FALSE(Shaded(198, 512));
    /* Nothing after the first sample of row 2's later blocks. */
    int shadedAfter = 0;
    for (int x = 198; x <= 998; x++)
        shadedAfter += Shaded(x, 512);
    EXPECT_EQ(shadedAfter, 0);
}

} // namespace

namespace {

class ColourTest : public GapTest {
protected:
    void Draw() { draw(B, paint, 98, 998, 28, 578, nMaxY); }
    /* n samples at 1 sps of value v, the first at tbeg + 1. */
    void AddFlat(REAL64 tbeg, int n, REAL32 v)
    {
        DataBlock b = MakeDataBlock(1.0f, tbeg, n);
        for (int j = 0; j < n; j++)
            b.fData[j] = v;
        DataArray.push_back(std::move(b));
    }
};

TEST_F(ColourTest, LineColoursCycleByTheHour)
{
    ASSERT_TRUE(ParseColourList("FF0000,00ff00,#0000FF", &lineColours));
    for (int h = 0; h < 4; h++)
        AddFlat(B + 3600.0 * h, 3600, 1000.0f);
    Draw();
    /* B is hour 472222 since 1970, 472222 % 3 == 1: the first row takes the second colour. */
    const Colour expect[] = {{0, 65535, 0}, {0, 0, 65535}, {65535, 0, 0}, {0, 65535, 0}};
    for (int h = 0; h < 4; h++)
        for (int x : {99, 500, 998})
            EXPECT_TRUE(IsColour(paint, x, 556 - 22 * h, expect[h])) << h << " " << x;
}

TEST_F(ColourTest, ClippedColumnsTakeTheClipColour)
{
    /* ratio 0.003: 22000 counts is 66 px, the clip at 3 spacings.  Columns 4 s wide; the
     * sixth row, whose clip lies inside the picture. */
    DataBlock b = MakeDataBlock(1.0f, B + 5 * 3600, 3600);
    for (int j = 0; j < 3600; j++)
        b.fData[j] = (j >= 1600 && j < 1640) ? 400000.0f : 0.0f;   /* columns 498..508 */
    DataArray.push_back(std::move(b));
    const Colour blue = {0, 0, 65535};
    ASSERT_TRUE(ParseColour("0000FF", &clipColour));
    bClipColour = TRUE;
    Draw();
    /* The mean is 40 * 400000 / 3600 = 4444 counts, 13.3 px: the quiet columns lie at
     * -14 (truncated). */
    const int c = 556 - 5 * 22, quiet = c - 14, top = c + 66;
    for (int x = 499; x <= 507; x++)
        EXPECT_TRUE(IsColour(paint, x, top, blue)) << x;
    EXPECT_TRUE(IsColour(paint, 498, c, blue));   /* the rise, in a column half quiet */
    EXPECT_TRUE(IsBlack(paint, 300, quiet));
    EXPECT_TRUE(IsBlack(paint, 700, quiet));
    int blueOutside = 0;
    for (int x = 98; x <= 998; x++)
        for (int y = quiet - 1; y <= top; y++)
            if ((x < 495 || x > 511) && IsColour(paint, x, y, blue))
                blueOutside++;
    EXPECT_EQ(blueOutside, 0);
}

TEST_F(ColourTest, ClipColourIsRedOnceColoursAreOnAndBlackWithout)
{
    const int c = 556 - 5 * 22;
    DataBlock b = MakeDataBlock(1.0f, B + 5 * 3600, 3600);
    for (int j = 0; j < 3600; j++)
        b.fData[j] = (j >= 1600 && j < 1640) ? 400000.0f : 0.0f;
    DataArray.push_back(std::move(b));
    Draw();
    EXPECT_TRUE(IsBlack(paint, 502, c + 66));
    ResetSettings();
    PlaceDefaultRows();
    b = MakeDataBlock(1.0f, B + 5 * 3600, 3600);
    for (int j = 0; j < 3600; j++)
        b.fData[j] = (j >= 1600 && j < 1640) ? 400000.0f : 0.0f;
    DataArray.push_back(std::move(b));
    Args args({"helicorder", "sta=A", "chan=BHZ", "file=x.png", "colors=000080"});
    ASSERT_TRUE(ParseCmd(args.argc(), args.argv()));
    pngwriter colour(nMaxX, nMaxY, 1.0, "unused.png");
    draw(B, colour, 98, 998, 28, 578, nMaxY);
    EXPECT_TRUE(IsColour(colour, 502, c + 66, Colour{65535, 0, 0}));
    EXPECT_TRUE(IsColour(colour, 300, c - 14, Colour{0, 0, 0x8080}));
}

TEST_F(PlotterTest, ColourWordsRefuseBadValues)
{
    for (const char *word : {"colors=", "colors=FF00", "colors=FF0000,", "colors=GG0000",
                             "clipcolor=red", "gaps=on", "detrend=yes", "label=1",
                             "minmag=big", "filter=bp:5:1"}) {
        ResetSettings();
        Args args({"helicorder", "sta=A", "chan=BHZ", "file=x.png", word});
        testing::internal::CaptureStderr();
        EXPECT_FALSE(ParseCmd(args.argc(), args.argv())) << word;
        EXPECT_EQ(testing::internal::GetCapturedStderr().rfind(std::string("helicorder: ") + word, 0),
                  0u)
            << word;
    }
    ResetSettings();
    Args good({"helicorder", "sta=A", "chan=BHZ", "file=x.png", "colors=000000,1f3fbf",
               "clipcolor=#FF00FF", "gaps=shade", "detrend=on", "label=on", "minmag=4.5",
               "filter=bp:1:5", "clip=4", "tz=UTC"});
    ASSERT_TRUE(ParseCmd(good.argc(), good.argv()));
    EXPECT_EQ(lineColours.size(), 2u);
    EXPECT_EQ(clipColour.g, 0);
    EXPECT_EQ(clipColour.b, 65535);
    EXPECT_EQ(cliplevel, 4);   /* clipcolor= leaves clip= alone */
    EXPECT_TRUE(bShadeGaps && bDetrend && bLabel);
    EXPECT_FLOAT_EQ(minMagnitude, 4.5f);
}

} // namespace
