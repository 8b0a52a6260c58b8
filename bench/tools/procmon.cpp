// Reads a contender's process tree for the benchmark script:
//   bench_procmon cpu PID           CPU seconds (user + system) of PID and its descendants
//   bench_procmon mem PID           "rss_kb pss_kb private_dirty_kb" from smaps_rollup
//   bench_procmon peak PID [MS]     samples the tree's resident size every MS milliseconds
//                                   (default 10) until SIGTERM or SIGINT, then prints
//                                   "peak_rss_kb first_rss_kb"
#include <signal.h>
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "proc_stats.hpp"

namespace {

volatile sig_atomic_t stopRequested = 0;

void requestStop(int)
{
    stopRequested = 1;
}

int usage()
{
    std::fprintf(stderr, "usage: bench_procmon cpu|mem|peak PID [INTERVAL_MS]\n");
    return 2;
}

}  // namespace

int main(int argc, char* argv[])
{
    if (argc < 3) {
        return usage();
    }
    const std::string mode = argv[1];
    const int root = std::atoi(argv[2]);
    if (root <= 0) {
        return usage();
    }
    const auto pids = bench::processTree(root);

    if (mode == "cpu") {
        std::printf("%.3f\n", bench::cpuSeconds(pids));
        return 0;
    }
    if (mode == "mem") {
        const auto m = bench::memory(pids);
        std::printf("%lld %lld %lld\n", static_cast<long long>(m.rssKb), static_cast<long long>(m.pssKb),
                    static_cast<long long>(m.privateDirtyKb));
        return 0;
    }
    if (mode != "peak") {
        return usage();
    }

    struct sigaction action {};
    action.sa_handler = requestStop;
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGINT, &action, nullptr);
    const long intervalMs = argc > 3 ? std::atol(argv[3]) : 10;
    const timespec interval{intervalMs / 1000, (intervalMs % 1000) * 1000000};
    const std::int64_t first = bench::residentKb(pids);
    std::int64_t peak = first;
    while (!stopRequested) {
        peak = std::max(peak, bench::residentKb(pids));
        nanosleep(&interval, nullptr);
    }
    peak = std::max(peak, bench::residentKb(pids));
    std::printf("%lld %lld\n", static_cast<long long>(peak), static_cast<long long>(first));
    return 0;
}
