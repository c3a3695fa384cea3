// Token splitting, reading times back from text, line reading and the string helpers.
#include <gtest/gtest.h>

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "list.h"
#include "util.h"

namespace {

struct ParseResult {
    int count;
    std::vector<std::string> tokens;
    bool terminated;  // argv[count] was set to null
};

ParseResult Parse(const std::string &text, const char *delims, int max_tokens, char quote)
{
    // The parser takes a writable buffer, so it gets a copy with a NUL added. The tokens are
    // copied into strings before this buffer goes away.
    std::vector<char> input(text.begin(), text.end());
    input.push_back(0);
    char *argv[16];
    // Every slot starts non-null, so a null found at argv[count] must have been written by the
    // parser.
    for (char *&p : argv) p = (char *) "unset";
    ParseResult r;
    r.count = utilParse(input.data(), argv, delims, max_tokens, quote);
    for (int i = 0; i < r.count; ++i) r.tokens.push_back(argv[i]);
    // The order of the tests matters: a count of -1 stops before argv is indexed. A count equal to
    // max_tokens leaves no slot for the null, so it reports false as well.
    r.terminated = r.count >= 0 && r.count < max_tokens && argv[r.count] == NULL;
    return r;
}

std::vector<std::string> ListTokens(LNKLST *list)
{
    std::vector<std::string> out;
    for (LNKLST_NODE *n = listFirstNode(list); n != NULL; n = listNextNode(n)) {
        const char *payload = (const char *) n->payload;
        EXPECT_EQ(n->length, strlen(payload) + 1);  // each copy keeps its NUL
        out.push_back(payload);
    }
    return out;
}

/* A temporary text file removed at the end of the test. */
struct TempText {
    std::string path;
    explicit TempText(const std::string &content)
    {
        // mkstemp writes the final name over the six X characters, so this must be a writable
        // array, and path can be taken from it only afterwards.
        char name[] = "/tmp/h2_text_XXXXXX";
        int fd = mkstemp(name);
        EXPECT_GE(fd, 0);
        EXPECT_EQ(write(fd, content.data(), content.size()), (ssize_t) content.size());
        close(fd);
        path = name;
    }
    // The result of unlink is ignored, so a test may delete the file itself before this runs.
    ~TempText() { unlink(path.c_str()); }
};

using Tokens = std::vector<std::string>;

} // namespace

TEST(Parse, TokensLimitsAndEmptyInput)
{
    struct Case {
        const char *text, *delims;
        int max_tokens;
        char quote;
        int count;
        Tokens tokens;
    } cases[] = {
        {"a,,b;c", ",;", 6, 0, 3, {"a", "b", "c"}},
        {"a,,b;c", ",;", 2, 0, 2, {"a", "b"}},       // the rest is not looked at
        {",a,", ",", 6, 0, 1, {"a"}},                // no empty tokens at the ends
        {"", ",", 6, 0, 0, {}},
        {",;,", ",;", 6, 0, 0, {}},
        {"anmo.bhz.00", ".", 3, 0, 3, {"anmo", "bhz", "00"}},
        // Blanks inside quotes do not split; the quotes stay in the token.
        {"\"x y\" z", " ", 6, '"', 2, {"\"x y\"", "z"}},
        {"\"x y\" z", " ", 6, 0, 3, {"\"x", "y\"", "z"}},
        {"a \"b c\" \"d e\" f", " ", 6, '"', 4, {"a", "\"b c\"", "\"d e\"", "f"}},
        {"\"open quote runs", " ", 6, '"', 1, {"\"open quote runs"}},
        {"a\xff" "b c", " ", 6, '"', 2, {"a b", "c"}},  // a 0xFF byte comes back as a blank
    };
    for (const Case &c : cases) {
        ParseResult r = Parse(c.text, c.delims, c.max_tokens, c.quote);
        EXPECT_EQ(r.count, c.count) << c.text;
        EXPECT_EQ(r.tokens, c.tokens) << c.text;
        // With the limit reached, as for "a", "b" at a limit of 2, no null follows the tokens.
        // Callers must then go by the count.
        if (c.count < c.max_tokens) {
            EXPECT_TRUE(r.terminated) << c.text;
        }
    }
}

TEST(Parse, RejectsAZeroLimit)
{
    char text[] = "a b";
    char *argv[2];
    errno = 0;
    EXPECT_EQ(utilParse(text, argv, " ", 0, 0), -1);
    EXPECT_EQ(errno, EINVAL);
    // A limit of 1 is the smallest accepted. It stops after "a" although more text follows.
    EXPECT_EQ(util_parse(text, argv, " ", 1, 0), 1);
    EXPECT_STREQ(argv[0], "a");

    char text2[] = "a b";
    // Capturing must begin before the call, since util_sparse reports the bad limit on stderr as
    // well as by its result.
    testing::internal::CaptureStderr();
    EXPECT_EQ(util_sparse(text2, argv, " ", 0), -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "sparse: illegal 'max_tokens'\n");
    // Both slots of argv are filled here, so there is no terminating null to look for.
    EXPECT_EQ(util_sparse(text2, argv, " ", 2), 2);
}

TEST(StringTokenList, CopiesTokensAndLeavesInputAlone)
{
    const char spec[] = "+anmo.bhz.00";
    // The leading "+" yields no empty token: runs of delimiters are skipped here as they are in
    // utilParse.
    LNKLST *list = utilStringTokenList(spec, "+", 0);
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(ListTokens(list), Tokens({"anmo.bhz.00"}));
    EXPECT_STREQ(spec, "+anmo.bhz.00");
    // listDestroy returns null, so assigning its result leaves no dangling pointer before the
    // variable is used again.
    list = listDestroy(list);

    const char quoted[] = "\"x y\" z";
    list = utilStringTokenList(quoted, " ", '"');
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(ListTokens(list), Tokens({"\"x y\"", "z"}));
    EXPECT_STREQ(quoted, "\"x y\" z");
    list = listDestroy(list);

    list = utilStringTokenList("a+b+c+d+e+f+g+h", "+", 0);  // no limit on the count
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(list->count, 8u);
    list = listDestroy(list);

    // Without a quote character every byte stays as it came, 0xFF included.
    list = utilStringTokenList("a\xff" "b,c", ",", 0);
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(ListTokens(list), Tokens({"a\xff" "b", "c"}));
    list = listDestroy(list);

    // Text made of nothing but delimiters gives an empty list, not null. The caller still has to
    // destroy it.
    list = utilStringTokenList("+++", "+", 0);
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(list->count, 0u);
    list = listDestroy(list);
}

TEST(Attodt, ReadsTimeTexts)
{
    // 2009 begins at 1230768000. Day 123 is 122 full days later, 122 * 86400 = 10540800, which
    // gives 1241308800. Adding 45296 seconds for 12:34:56 gives 1241354096.
    const double day123 = 1241354096.789;  // 2009 day 123 12:34:56.789
    struct Case {
        const char *text;
        double want;
    } cases[] = {
        {"2009:123-12:34:56.789", day123},
        {"2009/123/12/34/56/789", day123},
        {"2009,123;12(34)56.789", day123},
        {"2009::123--12:34:56.789", day123},   // runs of separators count as one
        {"2009", 1230768000.0},                // trailing fields default to day 1, 0
        {"2009:123", 1241308800.0},
        {"70", 0.0},                           // two characters: 1900 added
        {"2009:123-12:34:56.5", 1241354096.005},  // the last field is a count of ms
        {"present", 2147483647.0},
        {"PreSent", 2147483647.0},
    };
    // Doubles of this size are about 2.4e-7 apart, so exact equality would be too strict. A
    // tolerance of 1e-5 still tells one millisecond from the next.
    for (const Case &c : cases) EXPECT_NEAR(utilAttodt(c.text), c.want, 1e-5) << c.text;
    EXPECT_NEAR(util_attodt("2009:123-12:34:56.789"), day123, 1e-5);
}

TEST(Attodt, RejectsEmptyAndOutOfRangeFields)
{
    // Two results separate the failures: -1 means that no field was found, -2 that a field is out
    // of range. Neither can be mistaken for a time, because years before 1970 are refused.
    struct Case {
        const char *text;
        double want;
    } cases[] = {
        {"", -1.0},
        {":-/", -1.0},
        {"09:123", -2.0},       // 1909 is before 1970
        {"1969:365", -2.0},
        {"2009:000", -2.0},
        {"2009:367", -2.0},
        {"2009:123-24", -2.0},
        {"2009:123-12:60", -2.0},
        {"2009:123-12:34:60", -2.0},
        {"2009:123-12:34:56:1000", -2.0},
        {"12345678901", -2.0},      // a year whose yyyyddd form overflows 32 bits
        {"666666666666666", -2.0},
    };
    for (const Case &c : cases) {
        // errno is cleared in each round so that an EINVAL left by the case before cannot satisfy
        // the check.
        errno = 0;
        EXPECT_EQ(utilAttodt(c.text), c.want) << c.text;
        EXPECT_EQ(errno, EINVAL) << c.text;
    }
    // "-" is a separator, so a minus sign cannot make a field negative: this is 12:01.
    EXPECT_NEAR(utilAttodt("2009:123-12:-1"), 1241308800.0 + 12 * 3600 + 60, 1e-6);
    // Only the first 31 characters are read: the cut text is still a valid time.
    std::string longer = "2009:123-12:34:56.789" + std::string(40, ':') + "99";
    EXPECT_NEAR(utilAttodt(longer.c_str()), 1241354096.789, 1e-5);
}

TEST(GetLine, SkipsCommentsAndBlankLines)
{
    // Of the four lines the first has text before its comment, the second is blank, the third is
    // all comment and the last has no newline.
    TempText file("abc #comment\n   \n# only a comment\nxyz");
    FILE *fp = fopen(file.path.c_str(), "r");
    ASSERT_NE(fp, nullptr);
    char buf[64];
    int lineno = 0;
    // The blank before the "#" goes along with the comment, so the result is "abc" and not "abc ".
    EXPECT_EQ(utilGetLine(fp, buf, sizeof buf, '#', &lineno), 0);
    EXPECT_STREQ(buf, "abc");
    EXPECT_EQ(lineno, 1);
    EXPECT_EQ(utilGetLine(fp, buf, sizeof buf, '#', &lineno), 0);
    EXPECT_STREQ(buf, "xyz");
    // The two skipped lines are counted too, which keeps the number useful for messages about the
    // file.
    EXPECT_EQ(lineno, 4);
    // The end of the file gives 1, distinct from -1 for bad arguments. The buffer is emptied and
    // the line number stays at the last line read.
    EXPECT_EQ(util_getline(fp, buf, sizeof buf, '#', &lineno), 1);
    EXPECT_STREQ(buf, "");
    EXPECT_EQ(lineno, 4);
    fclose(fp);
}

TEST(GetLine, NoCommentCharacterAndLongLines)
{
    TempText file("a # b\t \r\nabcdefghij\n");
    FILE *fp = fopen(file.path.c_str(), "r");
    ASSERT_NE(fp, nullptr);
    char buf[6];  // reads four characters at a time
    int lineno = 0;
    // The first four characters are "a # ", and the trailing blank is trimmed. With 0 as the
    // comment character the "#" is ordinary text.
    EXPECT_EQ(utilGetLine(fp, buf, sizeof buf, 0, &lineno), 0);
    EXPECT_STREQ(buf, "a #");
    std::vector<std::string> pieces;
    while (utilGetLine(fp, buf, sizeof buf, 0, &lineno) == 0) pieces.push_back(buf);
    // After "b" comes a read holding just the newline, which is skipped as blank. The ten letters
    // then arrive as four, four and two.
    EXPECT_EQ(pieces, Tokens({"b", "abcd", "efgh", "ij"}));
    // The counter goes up once per read, not once per line of the file. This file has two lines
    // but needs six reads: two with text and one blank for the first line, then three for the
    // second.
    EXPECT_EQ(lineno, 6);
    fclose(fp);
}

TEST(GetLine, RejectsBadArguments)
{
    TempText file("abc\n");
    FILE *fp = fopen(file.path.c_str(), "r");
    ASSERT_NE(fp, nullptr);
    char buf[8];
    for (int buflen : {-1, 0, 1, 2}) {  // 2 could never read a character
        errno = 0;
        // The line counter may be null, both in these refused calls and in the successful one
        // below.
        EXPECT_EQ(utilGetLine(fp, buf, buflen, 0, NULL), -1) << buflen;
        EXPECT_EQ(errno, EINVAL);
    }
    EXPECT_EQ(utilGetLine(NULL, buf, sizeof buf, 0, NULL), -1);
    EXPECT_EQ(utilGetLine(fp, NULL, sizeof buf, 0, NULL), -1);
    // A length of 3 leaves room for one character per read. Getting "a" also shows that the
    // refused calls took nothing from the file.
    EXPECT_EQ(utilGetLine(fp, buf, 3, 0, NULL), 0);  // the smallest length that reads
    EXPECT_STREQ(buf, "a");
    fclose(fp);
}

// Padding fills up to maxlen - 1 characters, so "ab" with 5 becomes "ab**". A text longer than
// maxlen is cut to that same length, but one of exactly maxlen characters stays whole, as "abcde"
// does. A maxlen of 0 leaves the text alone.
TEST(Strings, PadTrimAndCase)
{
    struct Case {
        const char *text;
        int maxlen;
        const char *want;
    } pads[] = {
        {"ab", 5, "ab**"}, {"abcdef", 5, "abcd"}, {"abcde", 5, "abcde"}, {"abcd", 5, "abcd"},
        {"", 3, "**"},     {"ab", 0, "ab"},
    };
    for (const Case &c : pads) {
        char buf[16];
        strcpy(buf, c.text);
        EXPECT_STREQ(utilPadString(buf, c.maxlen, '*'), c.want) << c.text << "/" << c.maxlen;
    }
    char pad[8] = "x";
    EXPECT_STREQ(util_strpad(pad, 4, '-'), "x--");

    // Trimming works from the end and stops at the first character that is not a space. The tab
    // therefore protects the space in front of it.
    char trim[] = "ab \t  ";
    EXPECT_STREQ(utilTrimString(trim), "ab \t");  // spaces only
    char trim2[] = "   ";
    EXPECT_STREQ(util_strtrm(trim2), "");

    // The digits, the dash and the underscore show that characters without a case pass through
    // unchanged.
    char mixed[] = "Anmo-BHZ_00";
    EXPECT_STREQ(util_lcase(mixed), "anmo-bhz_00");
    EXPECT_STREQ(util_ucase(mixed), "ANMO-BHZ_00");
    errno = 0;
    EXPECT_EQ(util_lcase(NULL), nullptr);
    EXPECT_EQ(errno, EINVAL);
    errno = 0;
    EXPECT_EQ(util_ucase(NULL), nullptr);
    EXPECT_EQ(errno, EINVAL);
}

TEST(Strings, DottedAddressesAndFixedTexts)
{
    char buf[16];
    // The address is a number whose top byte is printed first: 0x7F is 127. For 0xC0A80A01 the
    // bytes are 192, 168, 10 and 1.
    EXPECT_STREQ(utilDotDecimalString(0x7F000001u, buf), "127.0.0.1");
    EXPECT_STREQ(utilDotDecimalString(0xFFFFFFFFu, buf), "255.255.255.255");
    // Passing null for the buffer is allowed, and the result is still a readable text.
    EXPECT_STREQ(utilDotDecimalString(0xC0A80A01u, NULL), "192.168.10.1");

    EXPECT_STREQ(utilBoolToString(TRUE), "TRUE");
    EXPECT_STREQ(utilBoolToString(FALSE), "FALSE");
    EXPECT_STREQ(utilProcessPriorityToString(3), "Unknown Priority!");
    EXPECT_STREQ(utilThreadPriorityToString(3), "Unknown Priority!");
    // Starting from TRUE proves that the call itself writes FALSE. The returned 0 alone does not
    // say that the name was refused, so a caller needs the status.
    BOOL status = TRUE;
    EXPECT_EQ(utilStringToProcessPriority("HIGH", &status), 0);
    EXPECT_FALSE(status);
    status = TRUE;
    EXPECT_EQ(utilStringToThreadPriority("HIGH", &status), 0);
    EXPECT_FALSE(status);
    EXPECT_EQ(utilStringToThreadPriority("HIGH", NULL), 0);
}

TEST(Files, CheckStatAndDelete)
{
    TempText file("x");
    EXPECT_TRUE(utilCheckStat(file.path.c_str(), S_IFREG));
    // The file exists, but the type asked for is wrong, so the check covers the kind of file as
    // well as its presence.
    EXPECT_FALSE(utilCheckStat(file.path.c_str(), S_IFDIR));
    EXPECT_TRUE(utilCheckStat("/tmp", S_IFDIR));
    EXPECT_FALSE(utilCheckStat(NULL, S_IFREG));
    EXPECT_TRUE(utilDeleteFile(file.path.c_str()));
    EXPECT_FALSE(utilCheckStat(file.path.c_str(), S_IFREG));
    // A second delete fails because the file is gone. The unlink in the destructor of TempText
    // then fails too, without effect on the test.
    EXPECT_FALSE(utilDeleteFile(file.path.c_str()));
    EXPECT_FALSE(utilDeleteFile(NULL));
}
