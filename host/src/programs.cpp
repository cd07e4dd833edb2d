#include "programs.h"

#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>

namespace roomlink::host {

std::string programDirectory() {
    char buffer[4096];
    ssize_t n = readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    if (n <= 0) return ".";
    std::string path(buffer, static_cast<size_t>(n));
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? "." : path.substr(0, slash);
}

std::string daemonProgramPath() {
    std::string dir = programDirectory();
    const std::string candidates[] = {
        dir + "/../" ROOMLINK_RELATIVE_LIBDIR "/roomlink/" + kDaemonProgramName,  // installed: PREFIX/bin and PREFIX/lib
        dir + "/" + kDaemonProgramName,                                          // the build tree: both in build/host
        std::string(ROOMLINK_INSTALL_LIBDIR "/roomlink/") + kDaemonProgramName,
    };
    for (const auto &c : candidates)
        if (access(c.c_str(), X_OK) == 0) return c;
    return candidates[0];
}

void protectSecrets() {
    // A core dump or a debugger attached by another user would show the password.
#ifndef __SANITIZE_ADDRESS__
    // (LeakSanitizer stops the threads with ptrace at exit, which a process that is not dumpable refuses.)
    prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
#endif
    struct rlimit none{0, 0};
    setrlimit(RLIMIT_CORE, &none);
}

}  // namespace roomlink::host
