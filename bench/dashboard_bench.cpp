// The dashboard as its user meets it, on the three-year history store (or the
// ten-year one with --years=10): the page, the state document and the health
// check served by the real server and routes and driven over loopback, one
// connection per request. /health is measured in the same run against a trivial
// reference server (cpp-httplib answering the same document as a constant).
//
// The pages and the readiness-printing commands are measured three times on the
// three-year store: as it is (no EventSub events, the reference), with the EventSub
// history a real store has (every own stream's chat also kept raw as EventSub
// events, the streams' boundaries, revocations, a few events left pending, skipped
// or failed), and with ten times those EventSub rows. The nine further copies keep
// a short payload: at the listener's full notification each copy is another three
// gigabytes, and no page reads the payload. With --eventsub=0 only the first runs.
//
// Usage: corvane_bench_dashboard [--years=3|10] [--seconds=S] [--pages=N] [--store=PATH] [--eventsub=0|1]
// --store keeps the prepared store at PATH (and uses it when it exists), so the
// ten-year store is built once and other benchmarks can read it.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <httplib.h>

#include "corvane/app/cli.h"
#include "corvane/dashboard/request_protection.h"
#include "corvane/dashboard/routes.h"
#include "corvane/dashboard/service.h"
#include "corvane/store/connect.h"
#include "corvane/store/init_db.h"
#include "corvane/store/sessions.h"
#include "corvane/store/settings.h"
#include "support/history_store.h"
#include "support/temp_dir.h"

namespace {

namespace dashboard = corvane::dashboard;
namespace platform = corvane::platform;
namespace store = corvane::store;
namespace test = corvane::test;
using Clock = std::chrono::steady_clock;

// One request on its own connection; the whole answer is read. Returns the
// status (0 when the exchange failed) and the time it took in milliseconds.
std::pair<int, double> fetch(std::uint16_t port, const std::string& path, std::string* body = nullptr) {
  const auto start = Clock::now();
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int status = 0;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
    const std::string request =
        fmt::format("GET {} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nConnection: close\r\n\r\n", path, port);
    if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
      std::string answer;
      char chunk[65536];
      ssize_t n;
      while ((n = ::recv(fd, chunk, sizeof chunk, 0)) > 0) answer.append(chunk, static_cast<std::size_t>(n));
      if (answer.size() > 12 && answer.compare(0, 5, "HTTP/") == 0) status = std::atoi(answer.c_str() + 9);
      if (body) {
        const auto end = answer.find("\r\n\r\n");
        *body = end == std::string::npos ? std::string() : answer.substr(end + 4);
      }
    }
  }
  ::close(fd);
  return {status, std::chrono::duration<double, std::milli>(Clock::now() - start).count()};
}

double percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const std::size_t i = std::min(values.size() - 1, static_cast<std::size_t>(p * static_cast<double>(values.size())));
  return values[i];
}

struct LoadResult {
  double requests_per_second = 0;
  double p50 = 0, p99 = 0, max = 0;
  std::size_t failed = 0;
};

// `clients` threads, each sending one request after another for `seconds`.
LoadResult drive(std::uint16_t port, const std::string& path, int clients, double seconds) {
  std::vector<std::vector<double>> times(static_cast<std::size_t>(clients));
  std::vector<std::size_t> failures(static_cast<std::size_t>(clients), 0);
  std::atomic<bool> go{false};
  const auto deadline_of = [&] {
    return Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  };
  Clock::time_point deadline;
  std::vector<std::thread> threads;
  for (int c = 0; c < clients; ++c) {
    threads.emplace_back([&, c] {
      while (!go.load()) std::this_thread::yield();
      while (Clock::now() < deadline) {
        const auto [status, ms] = fetch(port, path);
        if (status == 0) ++failures[static_cast<std::size_t>(c)];
        times[static_cast<std::size_t>(c)].push_back(ms);
      }
    });
  }
  const auto started = Clock::now();
  deadline = deadline_of();
  go = true;
  for (auto& t : threads) t.join();
  const double elapsed = std::chrono::duration<double>(Clock::now() - started).count();
  std::vector<double> all;
  LoadResult result;
  for (std::size_t c = 0; c < times.size(); ++c) {
    all.insert(all.end(), times[c].begin(), times[c].end());
    result.failed += failures[c];
  }
  result.requests_per_second = static_cast<double>(all.size()) / elapsed;
  result.p50 = percentile(all, 0.5);
  result.p99 = percentile(all, 0.99);
  result.max = all.empty() ? 0 : *std::max_element(all.begin(), all.end());
  return result;
}

void print_load(const char* name, int clients, const LoadResult& r) {
  std::printf("%-22s clients=%d  %9.0f req/s  p50 %6.3f ms  p99 %6.3f ms  max %7.3f ms  failed %zu\n", name, clients,
              r.requests_per_second, r.p50, r.p99, r.max, r.failed);
}

// p50 of "/", "/api/state", and the two after a write, in milliseconds.
struct PageFigures {
  double p50[4] = {0, 0, 0, 0};
};

// Each page twice: on an unchanged store, and with a commit from another
// connection before every request, as while the live monitor or an import writes,
// so nothing kept for the last store version is reused. The other pages once, warm.
PageFigures measure_pages(const std::string& label, std::uint16_t port, store::Db& writer, int pages) {
  static int tick = 0;
  PageFigures figures;
  const std::string prefix = label.empty() ? "" : "[" + label + "] ";
  int slot = 0;
  for (const bool after_write : {false, true}) {
    for (const char* page : {"/", "/api/state"}) {
      std::vector<double> times;
      fetch(port, page);  // the first request warms the page cache
      int failed = 0;
      for (int i = 0; i < pages; ++i) {
        if (after_write) {
          store::set_setting(writer, "BENCH_DASHBOARD_TICK", std::to_string(++tick));
          writer.commit();
        }
        const auto [status, ms] = fetch(port, page);
        if (status != 200) ++failed;
        times.push_back(ms);
      }
      figures.p50[slot++] = percentile(times, 0.5);
      std::printf("%sGET %-28s n=%d  p50 %7.2f ms  p95 %7.2f ms  max %7.2f ms  non-200 %d\n", prefix.c_str(),
                  fmt::format("{}{}", page, after_write ? " after a write" : "").c_str(), pages,
                  percentile(times, 0.5), percentile(times, 0.95), *std::max_element(times.begin(), times.end()),
                  failed);
    }
  }
  if (label.empty()) return figures;
  // (The two review pages answer only for a publish job, which the store has none of.)
  for (const char* page : {"/daily", "/shorts/setup"}) {
    fetch(port, page);
    std::vector<double> times;
    int failed = 0;
    for (int i = 0; i < 5; ++i) {
      const auto [status, ms] = fetch(port, page);
      if (status != 200) ++failed;
      times.push_back(ms);
    }
    std::printf("%sGET %-28s n=5   p50 %7.2f ms  max %7.2f ms  non-200 %d\n", prefix.c_str(), page,
                percentile(times, 0.5), *std::max_element(times.begin(), times.end()), failed);
  }
  return figures;
}

void report_targets(const char* label, const PageFigures& got, const PageFigures& beside, const double (&limit)[4],
                    const char* limit_name) {
  static const char* const names[] = {"/", "/api/state", "/ after a write", "/api/state after a write"};
  for (int i = 0; i < 4; ++i) {
    std::printf("[%s] %-26s p50 %7.2f ms  (%s %.2f ms; %.2fx the figure before)  %s\n", label, names[i], got.p50[i],
                limit_name, limit[i], beside.p50[i] > 0 ? got.p50[i] / beside.p50[i] : 0.0,
                got.p50[i] <= limit[i] ? "met" : "NOT MET");
  }
}

// The commands that print the readiness summary and read the store only, in
// process, as the command line runs them (each opens the store itself).
void measure_commands(const std::filesystem::path& path) {
  const std::string db = path.string();
  const std::vector<std::vector<std::string>> commands = {
      {"--db", db, "report", "readiness"},
      {"--db", db, "report", "readiness", "--json"},
      {"--db", db, "report", "confidence"},
  };
  for (const auto& args : commands) {
    std::vector<double> times;
    int code = 0;
    for (int i = 0; i < 5; ++i) {
      std::ostringstream out;
      std::streambuf* saved = std::cout.rdbuf(out.rdbuf());
      const auto start = Clock::now();
      code = corvane::app::run(corvane::app::build_parser(), args);
      times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
      std::cout.rdbuf(saved);
    }
    std::string line;
    for (std::size_t i = 2; i < args.size(); ++i) line += (line.empty() ? "" : " ") + args[i];
    std::printf("  corvane %-28s n=5   p50 %7.2f ms  max %7.2f ms  exit %d\n", line.c_str(), percentile(times, 0.5),
                *std::max_element(times.begin(), times.end()), code);
  }
}

std::string arg_value(int argc, char** argv, const char* name, const char* fallback) {
  const std::string prefix = std::string("--") + name + "=";
  for (int i = 1; i < argc; ++i) {
    if (std::string(argv[i]).rfind(prefix, 0) == 0) return std::string(argv[i]).substr(prefix.size());
  }
  return fallback;
}

}  // namespace

int main(int argc, char** argv) {
  const int years = std::stoi(arg_value(argc, argv, "years", "3"));
  const double seconds = std::stod(arg_value(argc, argv, "seconds", "3"));
  const int pages = std::stoi(arg_value(argc, argv, "pages", "40"));

  test::TempDir dir;
  const std::string kept = arg_value(argc, argv, "store", "");
  const std::filesystem::path path = kept.empty() ? dir / "corvane.sqlite" : std::filesystem::path(kept);
  const auto prepare_start = Clock::now();
  if (!kept.empty() && std::filesystem::exists(path)) {
    // Prepared by an earlier run.
  } else if (years == 3) {
    test::copy_history_store(path);
  } else {
    test::HistoryStoreSize size;
    const double scale = years / 3.0;
    size.own_streams = static_cast<int>(size.own_streams * scale);
    size.other_streams = static_cast<int>(size.other_streams * scale);
    size.snapshots = static_cast<int>(size.snapshots * scale);
    size.external_items = static_cast<int>(size.external_items * scale);
    test::build_history_store(path, size);
  }
  {
    // As the service does at start: the schema (with whatever an upgrade adds), then sessions.
    store::Db db = store::connect(path);
    store::init_db(db);
    store::sync_stream_sessions(db);
    db.commit();
  }
  std::printf("store: %d years, prepared in %.1f s\n", years,
              std::chrono::duration<double>(Clock::now() - prepare_start).count());

  const dashboard::ServiceOperations ops = dashboard::default_service_operations();
  dashboard::ServiceContext context;
  context.db_path = path;
  context.post_token = "bench-token";
  context.operations = &ops;
  platform::HttpServer server(dashboard::dashboard_server_options(0),
                              [&](const platform::HttpServerRequest& request) {
                                return dashboard::route_request(request, context);
                              });
  context.port = server.port();
  dashboard::install_request_protection(server);
  server.start();

  std::string health_body;
  const int health_status = fetch(server.port(), "/health", &health_body).first;
  std::printf("dashboard /health answers %d, %zu bytes\n", health_status, health_body.size());

  httplib::Server reference;
  reference.Get("/health", [&](const httplib::Request&, httplib::Response& response) {
    response.set_content(health_body, "application/json");
  });
  const int reference_port = reference.bind_to_any_port("127.0.0.1");
  std::thread reference_thread([&] { reference.listen_after_bind(); });
  while (!reference.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));

  store::Db writer = store::connect(path);
  const bool with_eventsub = years == 3 && arg_value(argc, argv, "eventsub", "1") != "0";
  const PageFigures without = measure_pages(with_eventsub ? "no EventSub events" : "", server.port(), writer, pages);
  if (with_eventsub) {
    measure_commands(path);
    const auto grow = [&](int first_copy, int copies) {
      const auto start = Clock::now();
      for (int copy = first_copy; copy < first_copy + copies; ++copy) {
        test::insert_eventsub_history(writer, {}, copy, true);
      }
      writer.commit();
      std::printf("store: %lld EventSub events after %.1f s\n",
                  static_cast<long long>(writer.query_value("SELECT COUNT(*) FROM eventsub_events").as_int()),
                  std::chrono::duration<double>(Clock::now() - start).count());
    };
    grow(0, 1);
    const PageFigures history = measure_pages("EventSub history", server.port(), writer, pages);
    measure_commands(path);
    report_targets("EventSub history", history, without, {50, 30, 50, 30}, "target");
    grow(1, 9);
    const PageFigures tenfold = measure_pages("10x EventSub rows", server.port(), writer, pages);
    measure_commands(path);
    report_targets("10x EventSub rows", tenfold, history,
                   {1.5 * history.p50[0], 1.5 * history.p50[1], 1.5 * history.p50[2], 1.5 * history.p50[3]},
                   "1.5x of the history's");
  }

  {
    // The /health route alone, in process: what each answer costs on top of the server.
    platform::HttpServerRequest request;
    request.method = "GET";
    request.target = request.path = "/health";
    request.version = "HTTP/1.1";
    request.headers.set("Host", fmt::format("127.0.0.1:{}", server.port()));
    constexpr int kCalls = 20000;
    double slowest = 0;
    const auto start = Clock::now();
    for (int i = 0; i < kCalls; ++i) {
      const auto call = Clock::now();
      dashboard::route_request(request, context);
      slowest = std::max(slowest, std::chrono::duration<double, std::micro>(Clock::now() - call).count());
    }
    const double mean = std::chrono::duration<double, std::micro>(Clock::now() - start).count() / kCalls;
    std::printf("/health route in process  mean %6.2f us  max %8.1f us\n", mean, slowest);
  }

  // Our server with a constant answer: what the server costs apart from the routes.
  platform::HttpServer bare(dashboard::dashboard_server_options(0), [&](const platform::HttpServerRequest&) {
    return platform::HttpServerResponse::text(200, health_body, "application/json");
  });
  bare.start();

  for (const int clients : {1, 8}) {
    // One after the other, so that all see about the same machine load.
    const LoadResult ours = drive(server.port(), "/health", clients, seconds);
    const LoadResult theirs = drive(static_cast<std::uint16_t>(reference_port), "/health", clients, seconds);
    const LoadResult constant = drive(bare.port(), "/health", clients, seconds);
    print_load("dashboard /health", clients, ours);
    print_load("cpp-httplib /health", clients, theirs);
    print_load("our server, constant", clients, constant);
    std::printf("%-22s clients=%d  ratio %.2fx\n", "", clients, ours.requests_per_second / theirs.requests_per_second);
  }
  bare.stop();

  reference.stop();
  reference_thread.join();
  server.stop();
  return 0;
}
