/* Platform layer: mutexes and a process-local counting semaphore over POSIX threads. */
#ifndef PLATFORM_H
#define PLATFORM_H

#include <errno.h>
#include <pthread.h>
#include <unistd.h>
#include "stdtypes.h"

typedef pthread_mutex_t MUTEX;

#define MUTEX_INIT(mp)    pthread_mutex_init((mp), NULL)
#define MUTEX_LOCK(mp)    pthread_mutex_lock(mp)
#define MUTEX_UNLOCK(mp)  pthread_mutex_unlock(mp)
#define MUTEX_DESTROY(mp) pthread_mutex_destroy(mp)

/* A counting semaphore local to the process, built on a mutex and a condition variable so
 * that it works the same everywhere. */
typedef struct {
    pthread_mutex_t mutex;
    pthread_cond_t cond;
    UINT32 count;
} SEMAPHORE;

/* Each returns TRUE on success, FALSE with errno set otherwise. */
BOOL semInit(SEMAPHORE *sem, UINT32 count);
BOOL semDestroy(SEMAPHORE *sem);
BOOL semPost(SEMAPHORE *sem);
BOOL semWait(SEMAPHORE *sem);
/* Takes one count if one is there, without waiting: FALSE with EAGAIN when none is. */
BOOL semTryWait(SEMAPHORE *sem);

#define SEM_INIT(sp, count) semInit((sp), (count))
#define SEM_DESTROY(sp)     semDestroy(sp)
#define SEM_POST(sp)        semPost(sp)
#define SEM_WAIT(sp)        semWait(sp)
#define SEM_TRYWAIT(sp)     semTryWait(sp)

#endif /* PLATFORM_H */
