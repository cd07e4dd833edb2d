#include "permissions.h"

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace roomlink::host {
namespace {

std::string userName(uid_t uid) {
    struct passwd *pw = getpwuid(uid);
    return pw != nullptr ? pw->pw_name : std::to_string(uid);
}

std::string groupName(gid_t gid) {
    struct group *gr = getgrgid(gid);
    return gr != nullptr ? gr->gr_name : std::to_string(gid);
}

std::string directoryOf(const std::string &path) {
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

std::string modeText(mode_t mode) {
    char text[8];
    snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
    return text;
}

}  // namespace

std::string databaseAccessProblem(const std::string &path, const std::string &command) {
    const std::string directory = directoryOf(path);
    // SQLite writes its -wal and -shm beside the file, so the directory must take new files too.
    struct Part {
        std::string path;
        int need;
        const char *what;
    };
    const Part parts[] = {{path, R_OK | W_OK, "the database"},
                          {path + "-wal", R_OK | W_OK, "the database's journal"},
                          {path + "-shm", R_OK | W_OK, "the database's shared memory file"},
                          {directory, W_OK | X_OK, "the directory"}};
    for (const Part &part : parts) {
        struct stat st{};
        if (stat(part.path.c_str(), &st) != 0) {
            if (errno == ENOENT) continue;
            if (errno != EACCES) return {};
            // A directory above it keeps this user out: named after the loop.
            continue;
        }
        if (access(part.path.c_str(), part.need) == 0) continue;
        if (errno != EACCES && errno != EPERM) return {};
        const std::string me = userName(geteuid());
        const std::string owner = userName(st.st_uid);
        std::string text = "permission denied: " + std::string(part.what) + " " + part.path + " is owned by " + owner + ":" +
                           groupName(st.st_gid) + " with mode " + modeText(st.st_mode) + ", and this command runs as " + me +
                           "; the daemon runs as " + kServiceUser;
        if (owner == kServiceUser)
            text += std::string("; run the command as that user: sudo -u ") + kServiceUser + " roomlink-host " + command;
        else
            text += std::string("; fix it as root with 'roomlink-host init', which hands the database to ") + kServiceUser +
                    ", or 'chown " + kServiceUser + ":" + kServiceUser + " " + part.path + "'";
        return text;
    }
    // The directory itself may be out of reach through one above it.
    struct stat st{};
    if (stat(directory.c_str(), &st) != 0 && errno == EACCES)
        return "permission denied: a directory above " + directory + " keeps the user " + userName(geteuid()) +
               " out; the daemon runs as " + kServiceUser + "; run the command as that user: sudo -u " + kServiceUser +
               " roomlink-host " + command;
    return {};
}

std::string handOverDatabase(const std::string &path, const std::string &user) {
    struct passwd *pw = getpwnam(user.c_str());
    if (pw == nullptr) return "there is no user " + user + " on this machine";
    const uid_t uid = pw->pw_uid;
    const gid_t gid = pw->pw_gid;
    for (const std::string &file : {path, path + "-wal", path + "-shm"}) {
        if (chown(file.c_str(), uid, gid) != 0 && errno != ENOENT)
            return "cannot give " + file + " to " + user + ": " + strerror(errno);
    }
    return {};
}

}  // namespace roomlink::host
