// Reader/writer lock under which readers that arrive while a writer waits are
// held back until the writer is done, so a steady flow of readers cannot starve
// it (std::shared_mutex on glibc lets such readers in). Meets the SharedMutex
// requirements: use it with std::unique_lock and std::shared_lock.
#pragma once

#include <pthread.h>

namespace bootgate::capture {

class WriterPreferringMutex {
public:
    WriterPreferringMutex();
    ~WriterPreferringMutex();
    WriterPreferringMutex(const WriterPreferringMutex&) = delete;
    WriterPreferringMutex& operator=(const WriterPreferringMutex&) = delete;

    void lock();
    bool try_lock();
    void unlock();

    void lock_shared();
    bool try_lock_shared();
    void unlock_shared();

private:
    pthread_rwlock_t rwlock_;
};

}  // namespace bootgate::capture
