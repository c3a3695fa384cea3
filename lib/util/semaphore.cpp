#include "platform.h"

BOOL semInit(SEMAPHORE *sem, UINT32 count)
{
    if (sem == NULL) { errno = EINVAL; return FALSE; }
    int rc = pthread_mutex_init(&sem->mutex, NULL);
    if (rc != 0) { errno = rc; return FALSE; }
    rc = pthread_cond_init(&sem->cond, NULL);
    if (rc != 0) { pthread_mutex_destroy(&sem->mutex); errno = rc; return FALSE; }
    sem->count = count;
    return TRUE;
}

BOOL semDestroy(SEMAPHORE *sem)
{
    if (sem == NULL) { errno = EINVAL; return FALSE; }
    pthread_cond_destroy(&sem->cond);
    pthread_mutex_destroy(&sem->mutex);
    return TRUE;
}

BOOL semPost(SEMAPHORE *sem)
{
    if (sem == NULL) { errno = EINVAL; return FALSE; }
    pthread_mutex_lock(&sem->mutex);
    ++sem->count;
    pthread_cond_signal(&sem->cond);
    pthread_mutex_unlock(&sem->mutex);
    return TRUE;
}

BOOL semWait(SEMAPHORE *sem)
{
    if (sem == NULL) { errno = EINVAL; return FALSE; }
    pthread_mutex_lock(&sem->mutex);
    while (sem->count == 0) pthread_cond_wait(&sem->cond, &sem->mutex);
    --sem->count;
    pthread_mutex_unlock(&sem->mutex);
    return TRUE;
}

BOOL semTryWait(SEMAPHORE *sem)
{
    if (sem == NULL) { errno = EINVAL; return FALSE; }
    pthread_mutex_lock(&sem->mutex);
    BOOL took = sem->count > 0;
    if (took) --sem->count;
    pthread_mutex_unlock(&sem->mutex);
    if (!took) errno = EAGAIN;
    return took;
}
