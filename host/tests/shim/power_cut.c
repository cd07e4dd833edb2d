/* A power cut under a running process, for the tests: preloaded, it keeps what every write to a regular file whose
 * path begins with ROOMLINK_CUT_PATH overwrote since that file's last fsync or fdatasync. Once the file
 * ROOMLINK_CUT_TRIGGER exists, the next sync of such a file does not happen: the shim puts back every byte written
 * since each file's last sync, cuts each file to its size at that sync, and ends the process at once, as if the
 * machine had lost power with those writes still in its cache. Files ending in "-shm" are memory, not disk, and
 * are not followed (a reboot rebuilds them from the log). */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

typedef ssize_t (*write_fn)(int, const void *, size_t);
typedef ssize_t (*pwrite_fn)(int, const void *, size_t, off_t);
typedef ssize_t (*pwrite64_fn)(int, const void *, size_t, off64_t);
typedef ssize_t (*pread_fn)(int, void *, size_t, off_t);
typedef int (*sync_fn)(int);
typedef int (*truncate_fn)(int, off_t);

#define NEXT(name, type) \
    static type real_##name; \
    if (real_##name == NULL) real_##name = (type)dlsym(RTLD_NEXT, #name)

struct undo {
    struct undo *next;
    off_t at;
    size_t size;
    char bytes[];
};

struct file {
    dev_t device;
    ino_t inode;
    char path[4096];
    off_t syncedSize;
    struct undo *undo; /* newest first */
};

enum { kFiles = 16 };
static struct file files[kFiles];
static int fileCount;
static pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;

static int followed(int fd, struct stat *st, char *path, size_t capacity) {
    const char *prefix = getenv("ROOMLINK_CUT_PATH");
    if (prefix == NULL || fstat(fd, st) != 0 || !S_ISREG(st->st_mode)) return 0;
    char link[64];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    ssize_t n = readlink(link, path, capacity - 1);
    if (n <= 0) return 0;
    path[n] = 0;
    size_t length = strlen(path);
    if (length >= 4 && strcmp(path + length - 4, "-shm") == 0) return 0;
    return strncmp(path, prefix, strlen(prefix)) == 0;
}

static struct file *fileOf(int fd) {
    struct stat st;
    char path[4096];
    if (!followed(fd, &st, path, sizeof path)) return NULL;
    for (int i = 0; i < fileCount; ++i)
        if (files[i].device == st.st_dev && files[i].inode == st.st_ino) return &files[i];
    if (fileCount == kFiles) return NULL;
    struct file *f = &files[fileCount++];
    f->device = st.st_dev;
    f->inode = st.st_ino;
    snprintf(f->path, sizeof f->path, "%s", path);
    f->syncedSize = st.st_size; /* what was there before this process: on disk */
    f->undo = NULL;
    return f;
}

/* Keeps the bytes that a write at `at` of `size` bytes is about to overwrite (those beyond the synced size are cut). */
static void remember(int fd, off_t at, size_t size) {
    int saved = errno;
    pthread_mutex_lock(&lock);
    struct file *f = fileOf(fd);
    if (f != NULL && at < f->syncedSize) {
        size_t keep = (size_t)(f->syncedSize - at) < size ? (size_t)(f->syncedSize - at) : size;
        struct undo *u = malloc(sizeof *u + keep);
        if (u != NULL) {
            NEXT(pread, pread_fn);
            ssize_t n = real_pread(fd, u->bytes, keep, at);
            u->at = at;
            u->size = n > 0 ? (size_t)n : 0;
            u->next = f->undo;
            f->undo = u;
        }
    }
    pthread_mutex_unlock(&lock);
    errno = saved;
}

static void forgetUndo(struct file *f) {
    while (f->undo != NULL) {
        struct undo *u = f->undo;
        f->undo = u->next;
        free(u);
    }
}

static void cut(void) {
    NEXT(pwrite, pwrite_fn);
    NEXT(ftruncate, truncate_fn);
    for (int i = 0; i < fileCount; ++i) {
        int fd = open(files[i].path, O_WRONLY | O_CLOEXEC);
        if (fd < 0) continue;
        for (struct undo *u = files[i].undo; u != NULL; u = u->next) real_pwrite(fd, u->bytes, u->size, u->at);
        real_ftruncate(fd, files[i].syncedSize);
        close(fd);
    }
    _exit(137);
}

static int synced(int fd) {
    int saved = errno;
    pthread_mutex_lock(&lock);
    struct file *f = fileOf(fd);
    if (f != NULL) {
        const char *trigger = getenv("ROOMLINK_CUT_TRIGGER");
        struct stat st;
        if (trigger != NULL && stat(trigger, &st) == 0) cut();
        forgetUndo(f);
        if (fstat(fd, &st) == 0) f->syncedSize = st.st_size;
    }
    pthread_mutex_unlock(&lock);
    errno = saved;
    return 0;
}

ssize_t write(int fd, const void *data, size_t size) {
    NEXT(write, write_fn);
    int saved = errno;
    off_t at = lseek(fd, 0, SEEK_CUR);
    errno = saved;
    if (at >= 0) remember(fd, at, size);
    return real_write(fd, data, size);
}

ssize_t pwrite(int fd, const void *data, size_t size, off_t at) {
    NEXT(pwrite, pwrite_fn);
    remember(fd, at, size);
    return real_pwrite(fd, data, size, at);
}

ssize_t pwrite64(int fd, const void *data, size_t size, off64_t at) {
    NEXT(pwrite64, pwrite64_fn);
    remember(fd, (off_t)at, size);
    return real_pwrite64(fd, data, size, at);
}

/* A file made shorter before a sync cannot get its bytes back here; such a shrink is taken as synced at once. */
int ftruncate(int fd, off_t size) {
    NEXT(ftruncate, truncate_fn);
    int r = real_ftruncate(fd, size);
    if (r == 0) {
        pthread_mutex_lock(&lock);
        struct file *f = fileOf(fd);
        if (f != NULL && size < f->syncedSize) f->syncedSize = size;
        pthread_mutex_unlock(&lock);
    }
    return r;
}

int fsync(int fd) {
    NEXT(fsync, sync_fn);
    synced(fd);
    return real_fsync(fd);
}

int fdatasync(int fd) {
    NEXT(fdatasync, sync_fn);
    synced(fd);
    return real_fdatasync(fd);
}
