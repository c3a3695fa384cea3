// The shared helpers: errno kept across a scope, a scoped lock, an owning file descriptor.
#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <utility>

#include "heli_internal.h"

namespace {

// Checks three scope-bound helpers through effects visible outside them: the value of errno,
// whether a mutex can be taken, and whether a raw descriptor number is still open. The descriptor
// tests keep the raw number next to its owner, so IsOpen can ask the kernel what really happened
// after a move, release, reset or close.
bool IsOpen(int fd)
{
    return fcntl(fd, F_GETFD) != -1;
}

/* A fresh descriptor to own (fails the test when none can be had). */
int Open()
{
    int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
    EXPECT_GE(fd, 0);
    return fd;
}

TEST(ErrnoGuard, RestoresWhatTheScopeChanged)
{
    errno = EAGAIN;
    {
        heli::ErrnoGuard keep;
        errno = EBADF;
    }
    EXPECT_EQ(errno, EAGAIN);
}

TEST(MutexLock, HoldsForTheScopeAndKeepsErrno)
{
    MUTEX mutex;
    MUTEX_INIT(&mutex);
    {
        heli::MutexLock lock(&mutex);
        // The try comes from the thread that already holds the lock, so it fails only while the
        // mutex is not recursive.
        EXPECT_NE(pthread_mutex_trylock(&mutex), 0);
        errno = ETIMEDOUT;
    }
    EXPECT_EQ(errno, ETIMEDOUT);
    // The unlock below is valid only if this try took the mutex, hence an assertion that stops the
    // test.
    ASSERT_EQ(pthread_mutex_trylock(&mutex), 0);
    MUTEX_UNLOCK(&mutex);
    MUTEX_DESTROY(&mutex);
}

TEST(Fd, ClosesOnceWhenItGoesAndKeepsErrno)
{
    int raw = Open();
    {
        heli::Fd fd(raw);
        EXPECT_TRUE(fd.ok());
        EXPECT_EQ(fd.get(), raw);
        errno = ENOSPC;
    }
    EXPECT_EQ(errno, ENOSPC);
    EXPECT_FALSE(IsOpen(raw));
}

TEST(Fd, MoveHandsTheDescriptorOverAndAssignmentClosesTheOldOne)
{
    int a = Open(), b = Open();
    heli::Fd first(a);
    heli::Fd second(std::move(first));
    EXPECT_FALSE(first.ok());
    EXPECT_EQ(second.get(), a);

    heli::Fd third(b);
    third = std::move(second);
    EXPECT_FALSE(IsOpen(b));
    EXPECT_EQ(third.get(), a);
    EXPECT_TRUE(IsOpen(a));
}

TEST(Fd, ReleaseGivesUpAndResetCloses)
{
    int a = Open(), b = Open();
    heli::Fd fd(a);
    EXPECT_EQ(fd.Release(), a);
    EXPECT_FALSE(fd.ok());
    EXPECT_TRUE(IsOpen(a));
    // The owner is empty here, so b is simply taken over. The next Reset takes a back, still open
    // since Release, and must close b.
    fd.Reset(b);
    fd.Reset(a);
    EXPECT_FALSE(IsOpen(b));
    EXPECT_TRUE(fd.Close());
    EXPECT_FALSE(IsOpen(a));
    EXPECT_TRUE(fd.Close()) << "closing nothing succeeds";
}

TEST(Fd, CloseReportsAFailedClose)
{
    int raw = Open();
    heli::Fd fd(raw);
    ASSERT_EQ(close(raw), 0); /* closed behind its back: the next close fails */
    errno = 0;
    EXPECT_FALSE(fd.Close());
    EXPECT_EQ(errno, EBADF);
    EXPECT_FALSE(fd.ok());
}

} // namespace
