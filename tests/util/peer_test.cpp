// Host name resolution and the peer of a connected socket, over real loopback sockets.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "loopback.h"
#include "util.h"

namespace {

/* A connected loopback pair and the port the client end reached; both closed at the end. */
struct LoopbackPair {
    // -1 marks an end that was not opened. The destructor may pass it on, since utilCloseSocket
    // accepts -1.
    int client = -1, server = -1;
    int port = 0;
    LoopbackPair()
    {
        int sv[2] = {-1, -1};
        // The qualified name is needed because inside this struct LoopbackPair means the struct
        // itself. EXPECT is used because a fatal ASSERT cannot return from a constructor.
        EXPECT_TRUE(heli_test::LoopbackPair(sv));
        client = sv[0];
        server = sv[1];
        // The local port of the server end is the port the client sees as its peer, so
        // utilPeerPort(client) can be compared with it.
        port = heli_test::BoundPort(server);
    }
    ~LoopbackPair()
    {
        utilCloseSocket(client);
        utilCloseSocket(server);
    }
};

std::string Dotted(const struct sockaddr_in &addr)
{
    char buf[INET_ADDRSTRLEN];
    return inet_ntop(AF_INET, &addr.sin_addr, buf, sizeof buf);
}

} // namespace

TEST(SetHostAddr, WildcardLocalhostAndDotted)
{
    struct sockaddr_in addr;
    // Filling the structure with 0xAB first exposes any field the call leaves unset, sin_zero
    // included.
    memset(&addr, 0xAB, sizeof addr);
    ASSERT_TRUE(utilSetHostAddr(&addr, NULL, 39136));
    EXPECT_EQ(addr.sin_family, AF_INET);
    EXPECT_EQ(addr.sin_port, htons(39136));
    EXPECT_EQ(addr.sin_addr.s_addr, htonl(INADDR_ANY));
    struct sockaddr_in zero;
    memset(&zero, 0, sizeof zero);
    EXPECT_EQ(memcmp(addr.sin_zero, zero.sin_zero, sizeof zero.sin_zero), 0);

    ASSERT_TRUE(utilSetHostAddr(&addr, "localhost", 80));
    EXPECT_EQ(Dotted(addr), "127.0.0.1");
    EXPECT_EQ(addr.sin_port, htons(80));

    ASSERT_TRUE(utilSetHostAddr(&addr, "127.0.0.1", 1));
    EXPECT_EQ(Dotted(addr), "127.0.0.1");
}

TEST(SetHostAddr, UnresolvableNameFailsWithENOENT)
{
    struct sockaddr_in addr;
    for (const char *host : {"no-such-host.invalid", "", "999.1.1.1"}) {
        errno = 0;
        EXPECT_FALSE(utilSetHostAddr(&addr, host, 80)) << host;
        EXPECT_EQ(errno, ENOENT) << host;
    }
}

TEST(Sockets, NonBlockingAndClose)
{
    // The result is -1 both for a socket that was closed and for one that was not open. It is not
    // an error sign but a value to store back in the descriptor variable.
    EXPECT_EQ(utilCloseSocket(-1), -1);
    int sd = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(sd, 0);
    utilSetNonBlockingSocket(sd);
    EXPECT_NE(fcntl(sd, F_GETFL) & O_NONBLOCK, 0);
    EXPECT_EQ(utilCloseSocket(sd), -1);
    errno = 0;
    // EBADF from fcntl proves that the descriptor was really closed, which the return value above
    // cannot show.
    EXPECT_EQ(fcntl(sd, F_GETFD), -1);
    EXPECT_EQ(errno, EBADF);
}

TEST(Peer, AddressNameAndPortOfAConnectedSocket)
{
    LoopbackPair pair;
    char buf[1024];
    EXPECT_STREQ(utilPeerAddr(pair.client, buf, 16), "127.0.0.1");
    EXPECT_EQ(utilPeerAddr(pair.client, buf, 15), nullptr);
    EXPECT_EQ(utilPeerPort(pair.client), pair.port);

    ASSERT_NE(utilPeerName(pair.client, buf, sizeof buf), nullptr);
    // The name found by the reverse look-up leads back to the loopback address.
    struct sockaddr_in back;
    ASSERT_TRUE(utilSetHostAddr(&back, buf, 0)) << buf;
    EXPECT_EQ(Dotted(back), "127.0.0.1") << buf;
    // The same kind of fixed minimum holds for names: 1023 is refused whatever the length of the
    // name found, and 1024 was accepted above.
    EXPECT_EQ(utilPeerName(pair.client, buf, 1023), nullptr);

    // The text depends on how the host names its loopback address, so the test just rules out the
    // failure text.
    ASSERT_NE(util_peer(pair.server, buf, sizeof buf), nullptr);
    EXPECT_STRNE(buf, "<util_getpeer failed>");
}

TEST(Peer, FailuresOnUnconnectedSockets)
{
    int sd = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(sd, 0);
    char buf[1024];
    EXPECT_EQ(utilPeerAddr(sd, buf, sizeof buf), nullptr);
    EXPECT_EQ(utilPeerName(sd, buf, sizeof buf), nullptr);
    EXPECT_EQ(utilPeerPort(sd), -1);
    EXPECT_EQ(utilPeerPort(-1), -1);

    EXPECT_EQ(util_peer(sd, buf, sizeof buf), nullptr);
    EXPECT_STREQ(buf, "<util_getpeer failed>");
    // The failure text takes 22 bytes with its NUL. It does not fit in these 10, so the buffer is
    // left as it was and null is the sole sign of failure.
    char small[10] = "untouched";
    EXPECT_EQ(util_peer(sd, small, sizeof small), nullptr);
    EXPECT_STREQ(small, "untouched");
    utilCloseSocket(sd);
}
