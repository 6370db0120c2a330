// Decide per connection must stay far below a microsecond, and the first
// connection pays for loading the lists (goal: well under 10 ms). The peer
// rows compare our address parsing with the C library's inet_pton and our
// range search with std::upper_bound over the same table.

#include "route/lists.h"
#include "route/route.h"

#include <arpa/inet.h>
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <cstdio>
#include <string>
#include <vector>

namespace {

using namespace ovry::route;

// Mixed hits and misses so the branch predictor cannot learn one answer.
const std::vector<std::string> kV4 = {"114.114.114.114", "8.8.8.8", "223.5.5.5", "1.1.1.1",
                                      "36.152.44.95", "142.250.72.14", "101.226.4.6", "104.16.0.1"};
const std::vector<std::string> kV6 = {"240e::1", "2001:4860:4860::8888", "2400:3200::1",
                                      "2606:4700::1111", "2409:8000::1", "2a00:1450:4001::1",
                                      "::ffff:114.114.114.114", "2408:8000::1"};
// Early hit, late hit, miss (walks the whole list), sub-domain.
const std::vector<std::string> kNames = {"www.example.com.cn", "tanx.com", "www.google.com",
                                         "img.alicdn.com", "github.com", "v.douyin.com",
                                         "WWW.BAIDU.COM.", "cdn.jsdelivr.example"};

void runDecide(benchmark::State& state, const std::vector<std::string>& hosts) {
  ensureLoaded();
  std::size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(Decide(hosts[i], ModeSmart));
    i = (i + 1) % hosts.size();
  }
}

void BM_DecideIPv4(benchmark::State& state) { runDecide(state, kV4); }
void BM_DecideIPv6(benchmark::State& state) { runDecide(state, kV6); }
void BM_DecideDomain(benchmark::State& state) { runDecide(state, kNames); }

void BM_DecideDomainMiss(benchmark::State& state) {
  ensureLoaded();
  for (auto _ : state) benchmark::DoNotOptimize(Decide("www.google.com", ModeSmart));
}

// What ensureLoaded does on the first Decide.
void BM_LoadLists(benchmark::State& state) {
  for (auto _ : state) {
    auto v4 = parseV4(ipv4Data());
    auto v6 = parseV6(ipv6Data());
    auto d = parseDomains(domainData());
    benchmark::DoNotOptimize(v4.data());
    benchmark::DoNotOptimize(v6.data());
    benchmark::DoNotOptimize(d.data());
  }
}

void BM_ParseIPv4Ours(benchmark::State& state) {
  std::size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(parseIpAddress(kV4[i]));
    i = (i + 1) % kV4.size();
  }
}

void BM_ParseIPv4InetPton(benchmark::State& state) {
  std::size_t i = 0;
  in_addr a;
  for (auto _ : state) {
    benchmark::DoNotOptimize(inet_pton(AF_INET, kV4[i].c_str(), &a));
    i = (i + 1) % kV4.size();
  }
}

void BM_ParseIPv6Ours(benchmark::State& state) {
  std::size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(parseIpAddress(kV6[i]));
    i = (i + 1) % kV6.size();
  }
}

void BM_ParseIPv6InetPton(benchmark::State& state) {
  std::size_t i = 0;
  in6_addr a;
  for (auto _ : state) {
    benchmark::DoNotOptimize(inet_pton(AF_INET6, kV6[i].c_str(), &a));
    i = (i + 1) % kV6.size();
  }
}

std::vector<std::uint32_t> v4Values() {
  std::vector<std::uint32_t> out;
  for (const auto& h : kV4) out.push_back(parseIpAddress(h)->v4());
  return out;
}

void BM_SearchV4Ours(benchmark::State& state) {
  const auto& t = ensureLoaded().v4;
  auto values = v4Values();
  std::size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(containsV4(t, values[i]));
    i = (i + 1) % values.size();
  }
}

void BM_SearchV4UpperBound(benchmark::State& state) {
  const auto& t = ensureLoaded().v4;
  auto values = v4Values();
  std::size_t i = 0;
  for (auto _ : state) {
    std::uint32_t v = values[i];
    auto it = std::upper_bound(t.begin(), t.end(), v, [](std::uint32_t x, const ipv4Range& r) { return x < r.start; });
    benchmark::DoNotOptimize(it != t.begin() && std::prev(it)->end >= v);
    i = (i + 1) % values.size();
  }
}

BENCHMARK(BM_DecideIPv4);
BENCHMARK(BM_DecideIPv6);
BENCHMARK(BM_DecideDomain);
BENCHMARK(BM_DecideDomainMiss);
BENCHMARK(BM_LoadLists)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ParseIPv4Ours);
BENCHMARK(BM_ParseIPv4InetPton);
BENCHMARK(BM_ParseIPv6Ours);
BENCHMARK(BM_ParseIPv6InetPton);
BENCHMARK(BM_SearchV4Ours);
BENCHMARK(BM_SearchV4UpperBound);

}  // namespace

int main(int argc, char** argv) {
  // The real first call, cold, as the first proxied connection sees it.
  // CPU time as well: on a shared machine the wall time mostly measures waiting.
  auto t0 = std::chrono::steady_clock::now();
  std::clock_t c0 = std::clock();
  const Tables& t = ensureLoaded();
  std::clock_t c1 = std::clock();
  auto t1 = std::chrono::steady_clock::now();
  std::printf("first load: %.3f ms wall, %.3f ms CPU (%zu IPv4 ranges, %zu IPv6 ranges, %zu domains)\n",
              std::chrono::duration<double, std::milli>(t1 - t0).count(),
              1000.0 * static_cast<double>(c1 - c0) / CLOCKS_PER_SEC, t.v4.size(), t.v6.size(), t.domains.size());
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
