// The agent's own time per print job: a whole job through the print manager (slot lookup, temporary file,
// download into it, hand-over to the backend, clean-up, the agent's file log) against the bare download of
// the same document over the same loopback HTTP server. The backend returns at once, so spooling counts
// as nothing; the difference of the two figures is what the agent adds to download plus spool.
//   build/bench/bench_printjob
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>

#include "httpc/httpc.h"
#include "logging/logging.h"
#include "printing/printing.h"
#include "support/http_server.h"

using namespace qm;

namespace {

const std::string kDocument = "%PDF-1.4\n" + std::string(48 * 1024, 'x') + "\n%%EOF\n";

class NullBackend final : public printing::Backend {
 public:
  std::map<std::string, std::string> Details(const base::Context&) const override { return {}; }
  base::Result<std::vector<printing::Printer>> List(const base::Context&) const override {
    return std::vector<printing::Printer>{{.Name = "Zebra"}};
  }
  std::string Name() const override { return "Null"; }
  base::Result<void> Print(const base::Context&, const printing::Options&) const override { return {}; }
};

struct Fixture {
  testsupport::HttpServer srv{std::vector<testsupport::HttpReply>{{200, "", {}, kDocument}}};
  std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("qm-printjob-bench-" + std::to_string(::getpid()));
  Fixture() { std::filesystem::create_directories(dir); }
  ~Fixture() { std::filesystem::remove_all(dir); }
};

void BM_BareDownload(benchmark::State& state) {
  Fixture f;
  auto client = httpc::NewClient();
  std::string url = f.srv.URL() + "/label.pdf";
  for (auto _ : state) {
    std::string body;
    httpc::Request req;
    req.URL = url;
    req.Timeout = std::chrono::seconds(10);
    auto r = client->Stream(base::Context::Background(), req, [&](std::string_view chunk) -> base::Result<void> {
      body.append(chunk);
      return {};
    });
    if (!r || body.size() != kDocument.size()) state.SkipWithError("download failed");
  }
}
BENCHMARK(BM_BareDownload)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_PrintJob(benchmark::State& state) {
  Fixture f;
  auto logs = logging::New(f.dir.string(), false);  // the agent's own file log
  printing::Downloader dl(logs.Log);
  printing::Manager m(std::make_shared<NullBackend>(),
                      [] { return std::vector<printing::Slot>{{"Label Printer", "Zebra"}}; }, dl, logs.Log);
  std::string url = f.srv.URL() + "/label.pdf";
  for (auto _ : state) {
    if (!m.DownloadAndPrint(base::Context::Background(), url, "Label Printer")) state.SkipWithError("job failed");
  }
}
BENCHMARK(BM_PrintJob)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
