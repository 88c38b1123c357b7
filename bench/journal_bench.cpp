// The fiscal journal's cost per receipt ("started", for ELZAB "closing", and "done", each flushed to the
// disk) and at opening,
// and the parsing of outside JSON with many keys (unordered form against the ordered one).
//   build/bench/bench_journal [--benchmark_filter=...]
// The journal lives in QM_BENCH_DIR when set, else in a folder under the current one: put it on the disk
// the settings folder is on (a tmpfs makes flushing free and the figure meaningless).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "base/json.h"
#include "journal/journal.h"

namespace fs = std::filesystem;
using namespace qm;

namespace {

fs::path BenchDir() {
  const char* env = std::getenv("QM_BENCH_DIR");
  fs::path base = env != nullptr && *env != '\0' ? env : ".";
  fs::path dir = base / ("qm-journal-bench-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  return dir;
}

logging::Logger Quiet() {
  struct Drop final : logging::Handler {
    bool Enabled(logging::Level) const override { return false; }
    base::Result<void> Handle(const logging::Record&) const override { return {}; }
    std::shared_ptr<const logging::Handler> WithAttrs(const logging::Attrs&) const override {
      return std::make_shared<Drop>();
    }
    std::shared_ptr<const logging::Handler> WithGroup(std::string_view) const override {
      return std::make_shared<Drop>();
    }
  };
  return logging::Logger(std::make_shared<Drop>());
}

// One receipt: recorded as started before its first line, as closing before its last (ELZAB; argument 1)
// and as done after it.
void BM_JournalPerReceipt(benchmark::State& state) {
  const bool closing = state.range(0) == 1;
  fs::path dir = BenchDir();
  auto j = journal::Journal::Open(dir.string(), Quiet());
  if (!j) {
    state.SkipWithError(j.error().Text().c_str());
    return;
  }
  int64_t n = 0;
  for (auto _ : state) {
    std::string uuid = "0b6f7c1e-3a52-4d8e-9d7b-" + std::to_string(n++);
    if (!(*j)->Started(uuid) || (closing && !(*j)->Closing(uuid)) || !(*j)->Done(uuid)) {
      state.SkipWithError("write failed");
    }
  }
  state.SetItemsProcessed(state.iterations());
  j->reset();
  fs::remove_all(dir);
}
BENCHMARK(BM_JournalPerReceipt)->ArgName("elzab")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// Opening a full journal: reading, checking and rewriting the records of 10 000 receipts.
void BM_JournalOpenFull(benchmark::State& state) {
  fs::path dir = BenchDir();
  std::string content;
  int64_t now = 1'765'800'000'000;
  for (int i = 0; i < 10'000; ++i) {
    content += journal::EncodeRecord(now, journal::State::Done, "0b6f7c1e-3a52-4d8e-9d7b-" + std::to_string(i));
  }
  for (auto _ : state) {
    state.PauseTiming();
    std::ofstream(dir / journal::FileName, std::ios::binary) << content;
    state.ResumeTiming();
    auto j = journal::Journal::Open(dir.string(), Quiet());
    if (!j) state.SkipWithError(j.error().Text().c_str());
  }
  fs::remove_all(dir);
}
BENCHMARK(BM_JournalOpenFull)->Unit(benchmark::kMillisecond)->UseRealTime();

std::string ManyKeys(int64_t n) {
  std::string s = "{";
  for (int64_t i = 0; i < n; ++i) s += (i > 0 ? ",\"k" : "\"k") + std::to_string(i) + "\":" + std::to_string(i);
  return s + "}";
}

void BM_ParseInputKeys(benchmark::State& state) {
  std::string text = ManyKeys(state.range(0));
  for (auto _ : state) benchmark::DoNotOptimize(base::ParseInput(text));
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_ParseInputKeys)->RangeMultiplier(4)->Range(1 << 10, 1 << 16)->Complexity(benchmark::oNLogN);

void BM_ParseOrderedKeys(benchmark::State& state) {
  std::string text = ManyKeys(state.range(0));
  for (auto _ : state) benchmark::DoNotOptimize(base::ParseJson(text));
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_ParseOrderedKeys)->RangeMultiplier(4)->Range(1 << 10, 1 << 14)->Complexity(benchmark::oNSquared);

}  // namespace

BENCHMARK_MAIN();
