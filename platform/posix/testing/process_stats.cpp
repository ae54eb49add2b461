/*
 * Measures the running process through Linux's /proc and its CPU clock, and can confine it to a
 * single CPU. The measuring functions return 0 when their source can't be read. Counting threads,
 * counting descriptors and pinning all walk a /proc directory with one numeric entry per item,
 * skipping the dot entries.
 */
#include <unistd.h>

// ---------------------------------------------------------------- process figures

#include <dirent.h>
#include <time.h>
#include <sched.h>

#include <cstdio>
#include <cstdlib>

#include "platform/process_stats.h"

namespace plat {

int ThreadCountOfThisProcess() {
    DIR* tasks = opendir("/proc/self/task");
    if (!tasks) return 0;
    int count = 0;
    while (const dirent* entry = readdir(tasks))
        if (entry->d_name[0] != '.') ++count;
    closedir(tasks);
    return count;
}

int HandleCountOfThisProcess() {
    DIR* descriptors = opendir("/proc/self/fd");
    if (!descriptors) return 0;
    int count = 0;
    while (const dirent* entry = readdir(descriptors))
        if (entry->d_name[0] != '.') ++count;
    closedir(descriptors);
    // Not the one that listed them.
    return count > 0 ? count - 1 : 0;
}

bool RunThisProcessOnOneCpu() {
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    if (sched_getaffinity(0, sizeof allowed, &allowed) != 0) return false;
    // Takes the lowest CPU the process may already use: with 2 and 3 allowed it picks 2. Choosing
    // outside that set could make the affinity call fail.
    int cpu = 0;
    while (cpu < CPU_SETSIZE && !CPU_ISSET(cpu, &allowed)) ++cpu;
    if (cpu == CPU_SETSIZE) return false;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(cpu, &one);
    // The mask is each thread's own: every running one gets it, and threads
    // started later inherit it from their creator.
    DIR* tasks = opendir("/proc/self/task");
    if (!tasks) return false;
    bool all = true;
    while (const dirent* entry = readdir(tasks)) {
        if (entry->d_name[0] == '.') continue;
        const pid_t tid = static_cast<pid_t>(std::strtol(entry->d_name, nullptr, 10));
        // A failure, such as a thread that ended after being listed, doesn't stop the loop, so
        // false can mean that some threads are pinned.
        if (sched_setaffinity(tid, sizeof one, &one) != 0) all = false;
    }
    closedir(tasks);
    return all;
}

uint64_t ResidentBytesOfThisProcess() {
    FILE* statm = std::fopen("/proc/self/statm", "r");
    if (!statm) return 0;
    unsigned long long sizePages = 0, residentPages = 0;
    const int fields = std::fscanf(statm, "%llu %llu", &sizePages, &residentPages);
    std::fclose(statm);
    if (fields != 2) return 0;
    // statm counts in pages: 300 resident pages of 4096 bytes give 1228800.
    return static_cast<uint64_t>(residentPages) * static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
}

uint64_t CpuUsOfThisProcess() {
    timespec used;
    if (clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &used) != 0) return 0;
    // Fractions of a microsecond are cut off: 2 s and 1500 ns give 2000001.
    return static_cast<uint64_t>(used.tv_sec) * 1000000u + static_cast<uint64_t>(used.tv_nsec) / 1000u;
}

}  // namespace plat
