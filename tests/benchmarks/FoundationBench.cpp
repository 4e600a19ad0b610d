// Throughput of the foundation's byte buffer and hash map next to their
// standard library counterparts, measured in the same run. Prints figures and
// the ratio ZEL / std (above 1: ZEL is faster). Build with optimisation for
// meaningful numbers.
#include "Buffer.h"
#include "ZelMap.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <unordered_map>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// Sanitizer builds run the same work on smaller sizes; their figures only
// show that the program works. (The sanitizer's realloc always moves the
// block, which makes the buffer's growth by 1024 elements quadratic.)
#if defined(__SANITIZE_ADDRESS__)
constexpr size_t kScale = 32;
#else
constexpr size_t kScale = 1;
#endif

// Keeps results alive so that the measured work is not optimised away.
volatile uint64_t g_sink = 0;

template <typename F> double SecondsOf(F&& work)
{
    auto start = Clock::now();
    work();
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Best of a few runs: the least disturbed by the rest of the machine.
template <typename F> double BestSecondsOf(int runs, F&& work)
{
    double best = 0;
    for (int run = 0; run < runs; ++run) {
        double seconds = SecondsOf(work);
        if (run == 0 || seconds < best)
            best = seconds;
    }
    return best;
}

void BenchAppend(int chunk, size_t total)
{
    std::vector<unsigned char> source(size_t(chunk), 0x5A);
    const size_t appends = total / size_t(chunk);

    double zelSeconds = BestSecondsOf(3, [&] {
        ZEL::CByteBuffer buffer;
        for (size_t i = 0; i < appends; ++i)
            buffer.Append(source.data(), chunk);
        g_sink = g_sink + uint64_t(buffer.GetLength()) + buffer.GetData()[buffer.GetLength() / 2];
    });
    double stdSeconds = BestSecondsOf(3, [&] {
        std::vector<unsigned char> buffer;
        for (size_t i = 0; i < appends; ++i)
            buffer.insert(buffer.end(), source.begin(), source.end());
        g_sink = g_sink + buffer.size() + buffer[buffer.size() / 2];
    });
    const double megabytes = double(appends * size_t(chunk)) / (1024.0 * 1024.0);
    std::printf("append %4d-byte chunks to %5.1f MiB   CBufferT %9.1f MiB/s   std::vector %9.1f MiB/s   ratio %.2f\n",
                chunk, megabytes, megabytes / zelSeconds, megabytes / stdSeconds, stdSeconds / zelSeconds);
}

std::vector<uint32_t> DistinctKeys(size_t count)
{
    // xorshift32 visits every non-zero value once per period: no duplicates.
    std::vector<uint32_t> keys(count);
    uint32_t state = 2463534242u;
    for (auto& key : keys) {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        key = state;
    }
    return keys;
}

void BenchMap(size_t count, int runs)
{
    const std::vector<uint32_t> keys = DistinctKeys(count);
    std::vector<uint32_t> probes(keys);
    std::reverse(probes.begin(), probes.end()); // not in insertion order

    double zelInsert = 0;
    double zelLookup = 0;
    double stdInsert = 0;
    double stdLookup = 0;
    for (int run = 0; run < runs; ++run) {
        {
            ZEL::CZelMap<uint32_t, uint32_t> map;
            double insert = SecondsOf([&] {
                for (size_t i = 0; i < keys.size(); ++i)
                    map.SetAt(keys[i], uint32_t(i));
            });
            double lookup = SecondsOf([&] {
                uint64_t sum = 0;
                uint32_t value = 0;
                for (uint32_t key : probes)
                    sum += map.Lookup(key, value) ? value : 1;
                g_sink = g_sink + sum;
            });
            zelInsert = run == 0 ? insert : std::min(zelInsert, insert);
            zelLookup = run == 0 ? lookup : std::min(zelLookup, lookup);
        }
        {
            std::unordered_map<uint32_t, uint32_t> map;
            double insert = SecondsOf([&] {
                for (size_t i = 0; i < keys.size(); ++i)
                    map[keys[i]] = uint32_t(i);
            });
            double lookup = SecondsOf([&] {
                uint64_t sum = 0;
                for (uint32_t key : probes) {
                    auto found = map.find(key);
                    sum += found != map.end() ? found->second : 1;
                }
                g_sink = g_sink + sum;
            });
            stdInsert = run == 0 ? insert : std::min(stdInsert, insert);
            stdLookup = run == 0 ? lookup : std::min(stdLookup, lookup);
        }
    }
    const double n = double(count);
    std::printf("map insert %8zu keys   CZelMap %7.2f Mops/s   std::unordered_map %7.2f Mops/s   ratio %.2f\n", count,
                n / zelInsert / 1e6, n / stdInsert / 1e6, stdInsert / zelInsert);
    std::printf("map lookup %8zu keys   CZelMap %7.2f Mops/s   std::unordered_map %7.2f Mops/s   ratio %.2f\n", count,
                n / zelLookup / 1e6, n / stdLookup / 1e6, stdLookup / zelLookup);
}

} // namespace

int main()
{
    if (kScale != 1)
        std::printf("sanitizer build: sizes divided by %zu, figures not representative\n", kScale);
    double total = SecondsOf([] {
        BenchAppend(1, (size_t(2) << 20) / kScale);
        BenchAppend(16, (size_t(16) << 20) / kScale);
        BenchAppend(256, (size_t(32) << 20) / kScale);
        BenchMap(10000, 5);
        BenchMap(1000000 / kScale, 2);
    });
    std::printf("total %.1f s (checksum %llu)\n", total, static_cast<unsigned long long>(g_sink));
    return 0;
}
