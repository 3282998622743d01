// A native thread pool as numerical libraries keep one: work submitted from
// the caller is handed to a worker thread that the pool starts on first use
// and keeps. A fork of the caller copies the pool's state (started, its
// queue) but not its worker, so work submitted in the child waits for a
// thread that does not exist there: it hangs, as such libraries do. A
// process that loads the pool afresh starts a worker of its own.
#include <pthread.h>

namespace {

pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t changed = PTHREAD_COND_INITIALIZER;
bool started = false;
bool has_request = false;
bool has_answer = false;
int request = 0;
int answer = 0;

void* serve(void*) {
    pthread_mutex_lock(&lock);
    while (true) {
        while (!has_request) pthread_cond_wait(&changed, &lock);
        answer = 2 * request;
        has_request = false;
        has_answer = true;
        pthread_cond_broadcast(&changed);
    }
    return nullptr;
}

// With the lock held.
bool start_worker() {
    if (started) return true;
    pthread_t worker;
    started = pthread_create(&worker, nullptr, serve, nullptr) == 0;
    if (started) pthread_detach(worker);
    return started;
}

}  // namespace

extern "C" {

// Starts the worker if it does not run yet; 1 when it runs.
int pool_start() {
    pthread_mutex_lock(&lock);
    const bool running = start_worker();
    pthread_mutex_unlock(&lock);
    return running ? 1 : 0;
}

// Twice x, computed by the pool's worker; -1 when no worker can be started.
int pool_double(int x) {
    pthread_mutex_lock(&lock);
    if (!start_worker()) {
        pthread_mutex_unlock(&lock);
        return -1;
    }
    request = x;
    has_request = true;
    has_answer = false;
    pthread_cond_broadcast(&changed);
    while (!has_answer) pthread_cond_wait(&changed, &lock);
    const int result = answer;
    pthread_mutex_unlock(&lock);
    return result;
}
}
