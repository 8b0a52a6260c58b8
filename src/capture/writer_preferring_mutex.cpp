/*
 * Wraps a pthread read/write lock, set up to favour waiting writers, in the calls that
 * std::unique_lock and std::shared_lock make. The blocking locks turn an error into an exception,
 * the try versions return false for it, and the unlocks ignore it.
 */
#include "capture/writer_preferring_mutex.hpp"

#include <cerrno>
#include <system_error>

namespace bootgate::capture {

namespace {

// The pthread calls return their error number instead of setting errno, so it is passed in
// directly.
void throwOnError(int error, const char* what)
{
    if (error != 0) {
        throw std::system_error(error, std::generic_category(), what);
    }
}

}  // namespace

WriterPreferringMutex::WriterPreferringMutex()
{
    pthread_rwlockattr_t attributes;
    throwOnError(pthread_rwlockattr_init(&attributes), "pthread_rwlockattr_init");
    // The only kind under which glibc holds back new readers while a writer
    // waits; it forbids recursive read locks, which nothing here takes.
    int error = pthread_rwlockattr_setkind_np(&attributes, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP);
    if (error == 0) {
        error = pthread_rwlock_init(&rwlock_, &attributes);
    }
    // The initialised lock no longer depends on the attributes. They are destroyed before the
    // throw, so that a failure releases them too.
    pthread_rwlockattr_destroy(&attributes);
    throwOnError(error, "pthread_rwlock_init");
}

WriterPreferringMutex::~WriterPreferringMutex()
{
    pthread_rwlock_destroy(&rwlock_);
}

void WriterPreferringMutex::lock()
{
    throwOnError(pthread_rwlock_wrlock(&rwlock_), "pthread_rwlock_wrlock");
}

bool WriterPreferringMutex::try_lock()
{
    return pthread_rwlock_trywrlock(&rwlock_) == 0;
}

void WriterPreferringMutex::unlock()
{
    pthread_rwlock_unlock(&rwlock_);
}

void WriterPreferringMutex::lock_shared()
{
    // A thread that already holds a read lock must not come here again: with a writer waiting,
    // each would wait for the other.
    throwOnError(pthread_rwlock_rdlock(&rwlock_), "pthread_rwlock_rdlock");
}

bool WriterPreferringMutex::try_lock_shared()
{
    return pthread_rwlock_tryrdlock(&rwlock_) == 0;
}

void WriterPreferringMutex::unlock_shared()
{
    pthread_rwlock_unlock(&rwlock_);
}

}  // namespace bootgate::capture
