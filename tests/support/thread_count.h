#pragma once
// The number of threads of this process, for tests and benchmarks that bound
// how many threads the library starts; -1 where it cannot be told.

#if defined(__linux__)
#include <dirent.h>
#endif

namespace tavim::test {

inline int threadCount() {
#if defined(__linux__)
    DIR* tasks = ::opendir("/proc/self/task");
    if (tasks == nullptr) return -1;
    int n = 0;
    while (const dirent* entry = ::readdir(tasks)) {
        if (entry->d_name[0] != '.') ++n;
    }
    ::closedir(tasks);
    return n;
#else
    return -1;
#endif
}

}  // namespace tavim::test
