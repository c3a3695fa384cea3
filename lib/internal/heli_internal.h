/* Small helpers shared by the libraries and programs of this tree, never installed with a
 * public header: keeping errno across a scope, holding a mutex for a scope, and owning a
 * file descriptor. Header only (CMake target heli_internal). */
#ifndef HELI_INTERNAL_H
#define HELI_INTERNAL_H

#include <errno.h>
#include <unistd.h>

#include "platform.h"

namespace heli {

/* Keeps errno across calls that may change it (logging, unlocking, closing), so that a
 * failure path can clean up and still return its own error number. */
class ErrnoGuard {
public:
    ErrnoGuard() : saved_(errno) {}
    ~ErrnoGuard() { errno = saved_; }
    ErrnoGuard(const ErrnoGuard &) = delete;
    ErrnoGuard &operator=(const ErrnoGuard &) = delete;

private:
    int saved_;
};

/* Holds a mutex for a scope; unlocking leaves errno unchanged. */
class MutexLock {
public:
    explicit MutexLock(MUTEX *mutex) : mutex_(mutex) { MUTEX_LOCK(mutex_); }
    ~MutexLock()
    {
        ErrnoGuard keep;
        MUTEX_UNLOCK(mutex_);
    }
    MutexLock(const MutexLock &) = delete;
    MutexLock &operator=(const MutexLock &) = delete;

private:
    MUTEX *mutex_;
};

/* Owns a file descriptor (negative: none) and closes it on destruction, errno kept. Moving
 * hands the descriptor over; copying is not allowed. */
class Fd {
public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    ~Fd()
    {
        ErrnoGuard keep;
        Close();
    }
    Fd(Fd &&other) noexcept : fd_(other.Release()) {}
    Fd &operator=(Fd &&other) noexcept
    {
        if (this != &other)
            Reset(other.Release());
        return *this;
    }
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;

    int get() const { return fd_; }
    bool ok() const { return fd_ >= 0; }

    /* Closes the descriptor held (errno kept) and takes `fd` in its place. */
    void Reset(int fd = -1)
    {
        ErrnoGuard keep;
        Close();
        fd_ = fd;
    }

    /* Gives the descriptor up without closing it. */
    int Release()
    {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }

    /* Closes now; false (errno set) when close reports an error, as when written data may
     * not have reached the file. Closing nothing succeeds. */
    bool Close()
    {
        if (fd_ < 0)
            return true;
        int rc = ::close(fd_);
        fd_ = -1;
        return rc == 0;
    }

private:
    int fd_;
};

} // namespace heli

#endif /* HELI_INTERNAL_H */
