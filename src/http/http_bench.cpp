// Speed of the fetch path and of the title search.
//
// First, without the benchmark library: a keep-alive server on 127.0.0.1 serves
// the same list of 1000 URLs to ten of our clients on ten threads, and then to
// curl with --parallel --parallel-max 10 (when curl is installed); both rates and
// their ratio are printed. Then the benchmark library times ExtractTitle on a
// 1 MiB page (title near the end, and no title at all).
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "http/client.h"
#include "http/test_server.h"
#include "http/title.h"

namespace {

constexpr int kUrls = 1000;
constexpr int kThreads = 10;

double Seconds(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

void CompareWithCurl() {
  const std::string page =
      "<html><head><title>Page</title></head><body>" + std::string(2000, 'x') + "</body></html>";
  http::testing::TestServer server([&](const std::string&, int) {
    http::testing::TestServer::Answer a;
    a.bytes = http::testing::Reply("200 OK", "Connection: keep-alive\r\nContent-Type: text/html\r\n",
                                   page);
    a.close = false;
    return a;
  });
  std::vector<std::string> urls;
  for (int i = 0; i < kUrls; ++i) urls.push_back(server.base() + "/site/page" + std::to_string(i) + ".htm");

  std::atomic<int> next{0};
  std::atomic<int> failures{0};
  auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> workers;
  for (int t = 0; t < kThreads; ++t) {
    workers.emplace_back([&] {
      http::Client client;
      for (int i; (i = next++) < kUrls;) {
        try {
          if (http::ExtractTitle(client.Get(urls[static_cast<std::size_t>(i)])) != "Page") ++failures;
        } catch (const http::Error&) {
          ++failures;
        }
      }
    });
  }
  for (auto& w : workers) w.join();
  const double ours = Seconds(start);
  std::printf("ours: %d URLs in %.3f s = %.0f URLs/s (%d failures, %d connections, %zu requests)\n",
              kUrls, ours, kUrls / ours, failures.load(), server.connections(),
              server.requests().size());

  if (std::system("curl --version > /dev/null 2>&1") != 0) {
    std::printf("curl: not installed, no comparison\n");
    return;
  }
  const std::string config = "/tmp/http_bench_curl_" + std::to_string(::getpid()) + ".cfg";
  {
    std::ofstream out(config);
    for (const std::string& u : urls) out << "url = \"" << u << "\"\noutput = \"/dev/null\"\n";
  }
  const int connections_before = server.connections();
  start = std::chrono::steady_clock::now();
  int rc = std::system(
      ("curl --silent --parallel --parallel-max 10 -K " + config + " 2>/dev/null").c_str());
  const double theirs = Seconds(start);
  std::remove(config.c_str());
  std::printf("curl: %d URLs in %.3f s = %.0f URLs/s (exit %d, %d connections)\n", kUrls, theirs,
              kUrls / theirs, rc, server.connections() - connections_before);
  std::printf("ratio ours/curl (rate): %.2f\n", theirs / ours);
  // How much of curl's time is its own start-up: one URL alone.
  start = std::chrono::steady_clock::now();
  rc = std::system(("curl --silent -o /dev/null \"" + urls[0] + "\" 2>/dev/null").c_str());
  std::printf("curl start-up and one URL: %.3f s (exit %d)\n", Seconds(start), rc);
}

std::string BigPage(bool with_title) {
  std::string page = "<html><head><meta charset=\"x\"></head><body>";
  while (page.size() < (1u << 20) - 100) page += "<p class=\"t\">Some text <b>bold</b> here</p>\n";
  if (with_title) page += "<TITLE>Late title</TITLE>";
  page += "</body></html>";
  return page;
}

void BM_ExtractTitle(benchmark::State& state) {
  const std::string page = BigPage(state.range(0) != 0);
  for (auto _ : state) benchmark::DoNotOptimize(http::ExtractTitle(page));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(page.size()));
}
BENCHMARK(BM_ExtractTitle)->Arg(1)->Arg(0);

}  // namespace

int main(int argc, char** argv) {
  CompareWithCurl();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
