/* The font: ./FreeSansBold.ttf first, else the FreeSans Bold face the system has; without
 * any font one line on the standard error, exit status 7, and the picture without text. */
#include <cstdlib>
#include <sstream>
#include <sys/wait.h>

#include "plotter_test_util.h"
#include "png_read.h"
#include "tavserver_runner.h"
#include "util.h"

using namespace plottest;

namespace {

const time_t kNow = 1700000000;

struct Outcome {
    int status = 0;
    std::string err;
    std::vector<unsigned char> pixels;
};

/* A run in dir against the server on port, with the clock at kNow. */
Outcome Draw(const ScratchDir &dir, int port)
{
    ResetSettings();
    Args args({"helicorder", "sta=SYN", "chan=BHZ", "lcode=00", "file=out.png",
               "port=" + std::to_string(port)});
    Outcome o;
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    o.status = RunHelicorder(args.argc(), args.argv(), kNow);
    testing::internal::GetCapturedStdout();
    o.err = testing::internal::GetCapturedStderr();
    o.pixels = heli_test::ReadPng(dir / "out.png").pixels;
    return o;
}

/* Lines of text that speak of a font. */
int FontLines(const std::string &err)
{
    std::istringstream in(err);
    int n = 0;
    for (std::string line; std::getline(in, line);)
        n += line.find("font") != std::string::npos;
    return n;
}

/* Dark pixels in the 20 top rows of a 1000-pixel-wide picture, where only the minute labels
 * are. */
size_t TopInk(const std::vector<unsigned char> &rgb)
{
    size_t dark = 0;
    for (size_t i = 0; i < 20 * 1000 * 3 && i < rgb.size(); i++)
        dark += rgb[i] < 128;
    return dark;
}

/* Points fontconfig at a configuration without a single font folder while alive. */
class NoSystemFonts {
public:
    explicit NoSystemFonts(const ScratchDir &dir) : conf_(dir / "fonts.conf")
    {
        WriteFile(conf_, "<?xml version=\"1.0\"?>\n<fontconfig></fontconfig>\n");
        setenv("FONTCONFIG_FILE", conf_.c_str(), 1);
    }
    ~NoSystemFonts() { unsetenv("FONTCONFIG_FILE"); }

private:
    std::string conf_;
};

class FontTest : public PlotterTest {
protected:
    void SetUp() override
    {
        PlotterTest::SetUp();
        if (!HaveSystemFont())
            GTEST_SKIP() << "no system font " << kSystemFont << " (fonts-freefont-ttf)";
        ASSERT_TRUE(server_.Start({"--now", std::to_string((long)kNow), "--rate", "1"}));
        ScratchDir linked(true);
        withLink_ = Draw(linked);
        ASSERT_EQ(withLink_.status, 0) << withLink_.err;
        ASSERT_EQ(FontLines(withLink_.err), 0) << withLink_.err;
    }
    Outcome Draw(const ScratchDir &dir) { return ::Draw(dir, server_.Port()); }

    TavServerRunner server_;
    Outcome withLink_;
};

/* Without the link, or with a link to something that is no font, the system's face draws
 * the very same picture. */
TEST_F(FontTest, SystemFaceStandsInForAMissingOrBrokenLocalFont)
{
    for (const char *local : {"", "not a font", "folder"}) {
        ScratchDir dir(false);
        if (std::string(local) == "folder")
            std::filesystem::create_directory(dir / "FreeSansBold.ttf");
        else if (*local != '\0')
            WriteFile(dir / "FreeSansBold.ttf", local);
        Outcome o = Draw(dir);
        EXPECT_EQ(o.status, 0) << local;
        EXPECT_EQ(FontLines(o.err), 0) << local << ": " << o.err;
        EXPECT_TRUE(o.pixels == withLink_.pixels) << local;
    }
}

TEST_F(FontTest, NoFontAtAllIsOneLineAndStatusSevenWithThePictureWritten)
{
    ScratchDir dir(false);
    NoSystemFonts none(dir);
    Outcome o = Draw(dir);
    EXPECT_EQ(o.status, kExitNoFont);
    EXPECT_EQ(FontLines(o.err), 1) << o.err;
    EXPECT_NE(o.err.find("helicorder: no font: ./FreeSansBold.ttf is missing"), std::string::npos)
        << o.err;
    ASSERT_FALSE(o.pixels.empty());
    EXPECT_EQ(TopInk(o.pixels), 0u);
    EXPECT_GT(TopInk(withLink_.pixels), 50u);

    /* The local font still serves when the system has none. */
    std::filesystem::create_symlink(kSystemFont, dir / "FreeSansBold.ttf");
    Outcome linked = Draw(dir);
    EXPECT_EQ(linked.status, 0) << linked.err;
    EXPECT_TRUE(linked.pixels == withLink_.pixels);
}

TEST_F(PlotterTest, VersionIsPrintedAlone)
{
    ScratchDir dir(false);
    Args args({"helicorder", "--version"});
    testing::internal::CaptureStdout();
    EXPECT_EQ(RunHelicorder(args.argc(), args.argv(), kNow), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), std::string("helicorder ") + utilVersion() + "\n");
    EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

#ifdef HELICORDER_PATH
/* The program itself, run from a folder without the link, draws its texts. */
TEST_F(FontTest, ProgramRunFromAFolderWithoutTheLinkFindsTheSystemFace)
{
    TavServerRunner live;   /* the program's clock is the real one */
    ASSERT_TRUE(live.Start({"--rate", "1"}));
    ScratchDir dir(false);
    const std::string cmd = std::string(HELICORDER_PATH) + " sta=SYN chan=BHZ file=out.png " +
                            "lcode=00 port=" + std::to_string(live.Port()) +
                            " >/dev/null 2>err.txt";
    const int rc = std::system(cmd.c_str());
    ASSERT_TRUE(WIFEXITED(rc));
    EXPECT_EQ(WEXITSTATUS(rc), 0);
    EXPECT_EQ(FontLines(ReadFile(dir / "err.txt")), 0) << ReadFile(dir / "err.txt");
    EXPECT_GT(TopInk(heli_test::ReadPng(dir / "out.png").pixels), 50u);
}
#endif

} // namespace
