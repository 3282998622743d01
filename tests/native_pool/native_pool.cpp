// A native thread pool as numerical libraries keep one once they have run:
// a worker thread that lives on and takes a lock again and again, a lock
// the work submitted from the caller also needs. A fork of the caller
// copies the lock as held, with no thread left in the child to release it,
// so that work hangs there; a process that never loaded the pool is fine.
#include <pthread.h>
#include <unistd.h>

namespace {

pthread_mutex_t pool_lock = PTHREAD_MUTEX_INITIALIZER;
pthread_t worker;
bool started = false;

void* keep_busy(void*) {
    while (true) {
        pthread_mutex_lock(&pool_lock);
        ::usleep(2000);
        pthread_mutex_unlock(&pool_lock);
        ::usleep(20);
    }
    return nullptr;
}

}  // namespace

extern "C" {

// Starts the worker once; 1 when it runs.
int pool_start() {
    if (!started) started = pthread_create(&worker, nullptr, keep_busy, nullptr) == 0;
    return started ? 1 : 0;
}

// Work that needs the pool's lock.
int pool_double(int x) {
    pthread_mutex_lock(&pool_lock);
    const int y = 2 * x;
    pthread_mutex_unlock(&pool_lock);
    return y;
}
}
