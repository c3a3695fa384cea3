/* The configuration file: a full example, and faults reported with their line, leaving
 * nothing that could steer the plotter's command line or a path. */
#include "helisite_test_util.h"

using helisite::Config;
using helisite::ParseConfig;

TEST(HelisiteConfig, ReadsSettingsAndChannels)
{
    Config cfg = sitetest::MustParse(
        "# the network's site\n"
        "server = seis.example.org\n"
        "port=40000\n"
        "site = www/heli\n"
        "helicorder = /opt/heli/helicorder\n"
        "parallel = 8\n"
        "timeout = 60   # seconds\n"
        "keep = 20\n"
        "stale = 1200\n"
        "name = \"Our network\"\n"
        "words = ratio=0.002 clip=4\n"
        "\n"
        "channel sta=ANMO chan=BHZ lcode=00 ratio=0.01 title=\"Albuquerque, \\\"NM\\\"\"\n"
        "channel sta=ccm chan=HHZ tz=America/Chicago\n",
        "/srv/conf");
    EXPECT_EQ(cfg.server, "seis.example.org");
    EXPECT_EQ(cfg.port, 40000);
    EXPECT_EQ(cfg.site, "/srv/conf/www/heli");
    EXPECT_EQ(cfg.work, "/srv/conf/.site.work");
    EXPECT_EQ(cfg.helicorder, "/opt/heli/helicorder");
    EXPECT_EQ(cfg.parallel, 8);
    EXPECT_EQ(cfg.timeout, 60);
    EXPECT_EQ(cfg.grace, 10);
    EXPECT_EQ(cfg.keep, 20);
    EXPECT_EQ(cfg.stale, 1200);
    EXPECT_EQ(cfg.name, "Our network");
    EXPECT_EQ(cfg.words, (std::vector<std::string>{"ratio=0.002", "clip=4"}));
    ASSERT_EQ(cfg.channels.size(), 2u);
    EXPECT_EQ(cfg.channels[0].Id(), "ANMO.BHZ.00");
    EXPECT_EQ(cfg.channels[0].title, "Albuquerque, \"NM\"");
    EXPECT_EQ(cfg.channels[0].words, (std::vector<std::string>{"ratio=0.01"}));
    EXPECT_EQ(cfg.channels[0].line, 13);
    EXPECT_EQ(cfg.channels[1].Id(), "CCM.HHZ");
    EXPECT_EQ(cfg.channels[1].sta, "ccm");
    EXPECT_EQ(cfg.channels[1].words, (std::vector<std::string>{"tz=America/Chicago"}));
}

TEST(HelisiteConfig, FaultsNameTheirLine)
{
    struct Case {
        std::string line;
        std::string says;
    } cases[] = {
        {"colour = red", "unknown setting"},
        {"parallel = 0", "parallel must be a whole number from 1 to 64"},
        {"timeout = 10s", "timeout must be"},
        {"port = 70000", "port must be"},
        {"server = a;b", "not a host name"},
        {"just words", "expected"},
        {"name = \"open", "unterminated quote"},
        {"channel chan=BHZ", "needs sta= and chan="},
        {"channel sta=../x chan=BHZ", "station"},
        {"channel sta=A/B chan=BHZ", "station"},
        {"channel sta=ANMO chan=BH.Z", "channel"},
        {"channel sta=ANMO chan=BHZZ", "channel \"BHZZ\" must be 1 to 3"},
        {"channel sta=ANMOXYZW chan=BHZ", "station \"ANMOXYZW\" must be 1 to 7"},
        {"channel sta=ANMO chan=BHZ lcode=000", "location code \"000\" must be up to 2"},
        {"channel sta=ANMO chan=BHZ lcode=0 0", "not a display word"},
        {"channel sta=ANMO chan=BHZ file=/etc/passwd", "not a display word"},
        {"channel sta=ANMO chan=BHZ cache=x", "not a display word"},
        {"channel sta=ANMO chan=BHZ -v", "not a display word"},
        {"channel sta=ANMO chan=BHZ ratio=", "has no value"},
        {"channel sta=ANMO chan=BHZ title=\"a\tb\"", "control character"},
        {"words = thumbnail=/tmp/x.png", "not a display word"},
        {"channel sta=ANMO chan=bhz", "given twice"},
        {"channel sta=ANMO chan=BHZ net=IUX", "network \"IUX\" must be 1 or 2"},
        {"channel sta=ANMO chan=BHZ id=../x", "id \"../x\" must be"},
        {"channel sta=ANMO chan=BHZ id=.hidden", "not starting with '.'"},
        {"channel sta=ANMO chan=BHZ port=0", "port must be"},
        {"channel sta=ANMO chan=BHZ server=a/b", "not a host name"},
        {"channel sta=ANMO chan=BHZ group=", "group= has no value"},
        {"work = /tmp/s/w", "the work folder /tmp/s/w lies in the site /tmp/s"},
        {"work = /tmp/s", "lies in the site"},
    };
    for (const Case &c : cases) {
        Config cfg;
        cfg.name = "untouched";
        std::string error;
        std::string text = "site = /tmp/s\nchannel sta=ANMO chan=BHZ\n" + c.line + "\n";
        EXPECT_FALSE(ParseConfig(text, "/", &cfg, &error)) << c.line;
        EXPECT_EQ(error.rfind("line 3: ", 0), 0u) << c.line << " -> " << error;
        EXPECT_NE(error.find(c.says), std::string::npos) << c.line << " -> " << error;
        EXPECT_EQ(cfg.name, "untouched");
    }
    std::string why;
    Config ok;
    EXPECT_TRUE(ParseConfig("site = /tmp/s\nwork = /tmp/s-work\nchannel sta=A chan=B\n", "/", &ok, &why))
        << why;
    std::string error;
    Config cfg;
    EXPECT_FALSE(ParseConfig("channel sta=A chan=B\n", "/", &cfg, &error));
    EXPECT_NE(error.find("no site folder"), std::string::npos) << error;
    EXPECT_FALSE(ParseConfig("site = x\n", "/", &cfg, &error));
    EXPECT_NE(error.find("no channel"), std::string::npos) << error;
}


/* The message of a refused word lists the display words: exactly those a channel may give. */
TEST(HelisiteConfig, RefusedWordNamesEveryDisplayWord)
{
    Config cfg;
    std::string error;
    ASSERT_FALSE(ParseConfig("site = /tmp/s\nchannel sta=A chan=B bogus=1\n", "/", &cfg, &error));
    const std::string lead = "with a name of ";
    size_t at = error.find(lead);
    ASSERT_NE(at, std::string::npos) << error;
    std::string list = error.substr(at + lead.size());
    list = list.substr(0, list.find(')'));
    std::vector<std::string> named;
    for (size_t from = 0; from <= list.size();) {
        size_t comma = std::min(list.find(", ", from), list.size());
        named.push_back(list.substr(from, comma - from));
        from = comma + 2;
    }
    for (const char *word : {"ratio", "clip", "calib", "calper", "filter", "detrend", "tz", "colors",
                             "clipcolor", "gaps", "events", "minmag", "eventcolor", "label", "width",
                             "height", "hours", "minutes", "picturetitle"})
        EXPECT_NE(std::find(named.begin(), named.end(), word), named.end()) << word << ": " << error;
    for (const std::string &word : named) {
        std::string why;
        EXPECT_TRUE(ParseConfig("site = /tmp/s\nchannel sta=A chan=B " + word + "=1\n", "/", &cfg, &why))
            << word << ": " << why;
    }
}
TEST(HelisiteConfig, FileWithWindowsLineEndsAndOneTooLarge)
{
    sitetest::ScratchDir dir;
    std::string path = dir / "site.conf";
    sitetest::WriteText(path, "site = www\r\nname = \"A b\"\r\nchannel sta=ANMO chan=BHZ\r\n");
    Config cfg;
    std::string error;
    ASSERT_TRUE(helisite::LoadConfig(path, &cfg, &error)) << error;
    EXPECT_EQ(cfg.site, (dir.path() / "www").string());
    EXPECT_EQ(cfg.name, "A b");
    EXPECT_EQ(cfg.channels.at(0).Id(), "ANMO.BHZ");

    sitetest::WriteText(path, "site = www\n" + std::string(1100000, '#') + "\n");
    EXPECT_FALSE(helisite::LoadConfig(path, &cfg, &error));
    EXPECT_EQ(error, path + ": larger than 1 MB");
    EXPECT_FALSE(helisite::LoadConfig(dir / "missing.conf", &cfg, &error));
    EXPECT_EQ(error, dir / "missing.conf" + ": No such file or directory");
}

/* Networks, ids and servers: the file names of a site without networks stay as they were. */
TEST(HelisiteConfig, NetworksIdsServersAndGroups)
{
    Config cfg = sitetest::MustParse(
        "site = www\nserver = main.example\nport = 4000\n"
        "channel sta=ANMO chan=BHZ lcode=00\n"
        "channel sta=ANMO chan=BHZ lcode=00 net=iu group=\"Albuquerque\"\n"
        "channel sta=ANMO chan=BHZ lcode=00 net=IU id=ANMO-hp filter=hp:1 server=other port=5000\n"
        "channel sta=CCM chan=BHZ net=IU port=6000\n",
        "/srv", "heli.conf");
    EXPECT_EQ(cfg.work, "/srv/.heli.work");
    struct Expect {
        const char *id, *seed, *host;
        int port;
    } expect[] = {
        {"ANMO.BHZ.00", "", "main.example", 4000},
        {"IU.ANMO.00.BHZ", "IU.ANMO.00.BHZ", "main.example", 4000},
        {"ANMO-hp", "IU.ANMO.00.BHZ", "other", 5000},
        {"IU.CCM..BHZ", "IU.CCM..BHZ", "main.example", 6000},
    };
    ASSERT_EQ(cfg.channels.size(), std::size(expect));
    for (size_t i = 0; i < std::size(expect); i++) {
        EXPECT_EQ(cfg.channels[i].Id(), expect[i].id);
        EXPECT_EQ(cfg.channels[i].SeedId(), expect[i].seed);
        EXPECT_EQ(cfg.channels[i].server.host, expect[i].host);
        EXPECT_EQ(cfg.channels[i].server.port, expect[i].port);
    }
    EXPECT_EQ(cfg.channels[1].group, "Albuquerque");
    std::vector<std::string> words = helisite::PlotterWords(cfg, cfg.channels[2], {"file=f"});
    EXPECT_EQ(words, (std::vector<std::string>{"sta=ANMO", "chan=BHZ", "lcode=00", "file=f",
                                               "server=other", "port=5000", "timeout=120",
                                               "ratio=auto", "filter=hp:1"}));

    /* A configuration of the system's keeps its work folder under /var/lib; another
     * beside itself. */
    for (const char *folder : {"/etc/helisite", "/usr/local/etc/helisite", "/etc/opt/heli"}) {
        cfg = sitetest::MustParse("site = /var/www/heli\nchannel sta=A chan=B\n", folder);
        EXPECT_EQ(cfg.work, "/var/lib/helisite/site") << folder;
    }
    cfg = sitetest::MustParse("site = /var/www/heli\nchannel sta=A chan=B\n", "/usr/local/etcetera");
    EXPECT_EQ(cfg.work, "/usr/local/etcetera/.site.work");

    /* The site's network: given after the channels too. */
    cfg = sitetest::MustParse("site = www\nchannel sta=A chan=B\nnet = CH\n", "/srv");
    EXPECT_EQ(cfg.channels[0].Id(), "CH.A..B");
}

TEST(HelisiteConfig, ShapeWordsPassThroughAndThumbnailsFitOneTile)
{
    Config cfg = sitetest::MustParse("site = www\n"
                                     "words = width=2000 height=1200\n"
                                     "channel sta=WIDE chan=BHZ\n"
                                     "channel sta=STD chan=BHZ width=1000 height=600\n"
                                     "channel sta=TALL chan=BHZ height=2400 hours=48 minutes=15 "
                                     "picturetitle=\"Lobby screen\" title=Tall eventcolor=00AA00\n",
                                     "/srv");
    ASSERT_EQ(cfg.channels.size(), 3u);
    EXPECT_EQ(cfg.channels[2].words,
              (std::vector<std::string>{"height=2400", "hours=48", "minutes=15", "title=Lobby screen",
                                        "eventcolor=00AA00"}));
    EXPECT_EQ(cfg.channels[2].title, "Tall");
    /* 2000 x 1200 becomes 200 x 120; 2000 x 2400 is bounded by its height (120 / 2400),
     * the smallest factor the plotter takes; the standard picture needs no word. */
    EXPECT_EQ(helisite::ThumbscaleWord(cfg, cfg.channels[0]), "thumbscale=0.1000");
    EXPECT_EQ(helisite::ThumbscaleWord(cfg, cfg.channels[1]), "");
    EXPECT_EQ(helisite::ThumbscaleWord(cfg, cfg.channels[2]), "thumbscale=0.0500");
    cfg.words.clear();
    EXPECT_EQ(helisite::ThumbscaleWord(cfg, cfg.channels[0]), "");
    cfg.channels[2].words = {"height=1000"};   /* 1000 x 1000: 120 x 120 */
    EXPECT_EQ(helisite::ThumbscaleWord(cfg, cfg.channels[2]), "thumbscale=0.1200");
}
