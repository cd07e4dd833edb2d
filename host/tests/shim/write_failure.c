/* Storage that fails under a running process, for the tests: preloaded, it makes every write and sync of a file
 * whose path begins with ROOMLINK_FAIL_PATH fail with the error number ROOMLINK_FAIL_ERRNO (EIO by default) while
 * the file ROOMLINK_FAIL_TRIGGER exists. Everything else passes through untouched. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <unistd.h>

static int failing(int fd) {
    const char *trigger = getenv("ROOMLINK_FAIL_TRIGGER"), *prefix = getenv("ROOMLINK_FAIL_PATH");
    if (trigger == NULL || prefix == NULL) return 0;
    int saved = errno;
    struct stat st;
    int armed = stat(trigger, &st) == 0;
    errno = saved;
    if (!armed) return 0;
    char link[64], target[4096];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    ssize_t n = readlink(link, target, sizeof target - 1);
    errno = saved;
    if (n <= 0) return 0;
    target[n] = 0;
    if (strncmp(target, prefix, strlen(prefix)) != 0) return 0;
    const char *code = getenv("ROOMLINK_FAIL_ERRNO");
    errno = code != NULL ? atoi(code) : EIO;
    return 1;
}

typedef ssize_t (*write_fn)(int, const void *, size_t);
typedef ssize_t (*pwrite_fn)(int, const void *, size_t, off_t);
typedef ssize_t (*pwrite64_fn)(int, const void *, size_t, off64_t);
typedef ssize_t (*writev_fn)(int, const struct iovec *, int);
typedef int (*sync_fn)(int);

#define NEXT(name, type) \
    static type real_##name; \
    if (real_##name == NULL) real_##name = (type)dlsym(RTLD_NEXT, #name)

ssize_t write(int fd, const void *data, size_t size) {
    NEXT(write, write_fn);
    return failing(fd) ? -1 : real_write(fd, data, size);
}

ssize_t pwrite(int fd, const void *data, size_t size, off_t at) {
    NEXT(pwrite, pwrite_fn);
    return failing(fd) ? -1 : real_pwrite(fd, data, size, at);
}

ssize_t pwrite64(int fd, const void *data, size_t size, off64_t at) {
    NEXT(pwrite64, pwrite64_fn);
    return failing(fd) ? -1 : real_pwrite64(fd, data, size, at);
}

ssize_t writev(int fd, const struct iovec *parts, int count) {
    NEXT(writev, writev_fn);
    return failing(fd) ? -1 : real_writev(fd, parts, count);
}

int fsync(int fd) {
    NEXT(fsync, sync_fn);
    return failing(fd) ? -1 : real_fsync(fd);
}

int fdatasync(int fd) {
    NEXT(fdatasync, sync_fn);
    return failing(fd) ? -1 : real_fdatasync(fd);
}
