// Preloaded into a test process: counts the threads it starts and, at exit, writes the count
// to $KAVRI_THREAD_COUNT.<pid> (scripts/threads.sh).
#define _GNU_SOURCE
#include <dlfcn.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

static int started;

int pthread_create(pthread_t* thread, const pthread_attr_t* attr, void* (*start)(void*),
                   void* arg) {
    static int (*next)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
    if (!next) next = dlsym(RTLD_NEXT, "pthread_create");
    __atomic_fetch_add(&started, 1, __ATOMIC_RELAXED);
    return next(thread, attr, start, arg);
}

__attribute__((destructor)) static void report(void) {
    const char* out = getenv("KAVRI_THREAD_COUNT");
    if (!out) return;
    char path[4096];
    snprintf(path, sizeof path, "%s.%d", out, (int)getpid());
    FILE* f = fopen(path, "w");
    if (!f) return;
    fprintf(f, "%d\n", __atomic_load_n(&started, __ATOMIC_RELAXED));
    fclose(f);
}
