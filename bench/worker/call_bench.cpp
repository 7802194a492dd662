// call_bench: the cost of one call to the Temporal server through our client,
// so that a plain connection and a TLS one (through a proxy) can be compared.
//
//   call_bench ADDRESS CALLS [THREADS]
//
// Connection security comes from the Temporal CLI's settings in the
// environment (TEMPORAL_TLS*, TEMPORAL_API_KEY), exactly as the service reads
// them. Makes CALLS DescribeNamespace calls, spread over THREADS callers
// (default 1), after 50 warm-up calls, and prints one line:
//
//   calls N, threads T, wall S s, calls/s R, latency p50 A ms p99 B ms, client CPU C us/call
//
// plus the connect time (TCP + TLS handshake + the first GetSystemInfo).
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <cstdio>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "platform/temporal/client/call.h"
#include "platform/temporal/client/connection_security.h"

namespace {

namespace tc = platform::temporal;
using Seconds = std::chrono::duration<double>;

double cpuSeconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

bool describe(tc::Client& client) {
    platform::temporal::wsv1::DescribeNamespaceRequest req;
    req.set_namespace_(client.Namespace());
    auto r = client.Call(&tc::Stub::AsyncDescribeNamespace, req,
                         {.deadline = tc::Clock::now() + std::chrono::seconds(10), .retry = false, .stop = {}});
    if (!r) std::fprintf(stderr, "call_bench: %s\n", r.error().text().c_str());
    return r.has_value();
}

}  // namespace

int main(int argc, char** argv) {
    std::size_t calls = 0, threads = 1;
    if (argc < 3 || argc > 4 || std::from_chars(argv[2], argv[2] + std::strlen(argv[2]), calls).ec != std::errc() ||
        (argc == 4 && std::from_chars(argv[3], argv[3] + std::strlen(argv[3]), threads).ec != std::errc()) ||
        calls == 0 || threads == 0) {
        std::fprintf(stderr, "usage: call_bench ADDRESS CALLS [THREADS]\n");
        return 2;
    }
    // The Temporal CLI's TLS and API-key settings, as the service takes them.
    auto settings = tc::ReadSecuritySettings([](const char* name) -> std::optional<std::string> {
        const char* v = std::getenv(name);
        if (v == nullptr || *v == '\0') return std::nullopt;
        return std::string(v);
    });
    if (!settings) {
        std::fprintf(stderr, "call_bench: %s\n", settings.error().text().c_str());
        return 2;
    }
    auto security = tc::MakeConnectionSecurity(*settings);
    if (!security) {
        std::fprintf(stderr, "call_bench: %s\n", security.error().text().c_str());
        return 2;
    }
    tc::ConnectOptions options;
    options.address = argv[1];
    security->ApplyTo(options);
    auto connectStart = std::chrono::steady_clock::now();
    auto client = tc::Client::Connect(std::move(options));
    Seconds connectTook = std::chrono::steady_clock::now() - connectStart;
    if (!client) {
        std::fprintf(stderr, "call_bench: %s\n", client.error().text().c_str());
        return 2;
    }
    for (int i = 0; i < 50; ++i) {
        if (!describe(**client)) return 1;
    }

    std::vector<std::vector<double>> latencies(threads);
    std::atomic<std::size_t> next{0};
    std::atomic<bool> failed{false};
    const double cpu0 = cpuSeconds();
    const auto t0 = std::chrono::steady_clock::now();
    {
        std::vector<std::jthread> callers;
        for (std::size_t t = 0; t < threads; ++t) {
            callers.emplace_back([&, t] {
                while (next.fetch_add(1) < calls && !failed) {
                    auto s = std::chrono::steady_clock::now();
                    if (!describe(**client)) failed = true;
                    latencies[t].push_back(Seconds(std::chrono::steady_clock::now() - s).count());
                }
            });
        }
    }
    const double wall = Seconds(std::chrono::steady_clock::now() - t0).count();
    const double cpu = cpuSeconds() - cpu0;
    (*client)->Close();
    if (failed) return 1;

    std::vector<double> all;
    for (auto& l : latencies) all.insert(all.end(), l.begin(), l.end());
    std::sort(all.begin(), all.end());
    auto pct = [&](double p) { return all[std::min(all.size() - 1, static_cast<std::size_t>(p * all.size()))] * 1e3; };
    std::printf("%s\n", fmt::format("connect {:.1f} ms; calls {}, threads {}, wall {:.2f} s, calls/s {:.0f}, latency p50 "
                                    "{:.3f} ms p99 {:.3f} ms, client CPU {:.1f} us/call",
                                    connectTook.count() * 1e3, all.size(), threads, wall, all.size() / wall, pct(0.5),
                                    pct(0.99), cpu / all.size() * 1e6)
                            .c_str());
    return 0;
}
