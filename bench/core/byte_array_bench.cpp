// Decoding a large byte-array argument (a font or a rendered edit sent as a JSON array of
// numbers) through the dispatcher, as a page call arrives: JSON text in, bytes out.
// Reports the JSON text's throughput and the peak memory the decode adds on top of the text.

#include <benchmark/benchmark.h>

#include <fstream>
#include <random>
#include <string>

#include "core/dispatch.h"
#include "platform/headless_shell.h"
#include "platform/params.h"

namespace {

constexpr std::size_t kBytes = 25 * 1024 * 1024;

std::string byte_array_call(std::size_t count) {
  std::mt19937 random(7);
  std::string text = R"({"fileName":"big.ttf","bytes":[)";
  text.reserve(count * 4 + 64);
  for (std::size_t i = 0; i < count; ++i) {
    if (i != 0) text += ',';
    text += std::to_string(random() & 0xFF);
  }
  text += "]}";
  return text;
}

std::size_t decoded_size = 0;

void take_bytes(pelko::platform::CommandCall& call) {
  pelko::platform::Params params(call);
  params.required<std::string>("fileName");
  decoded_size = params.required<pelko::platform::Bytes>("bytes").size();
  pelko::platform::reply_null(call);
}

constexpr pelko::core::CommandSpec kTable[] = {
    pelko::core::sync_command("import_custom_font", take_bytes),
};

// Resident-set figures of this process in bytes ("VmRSS", "VmHWM").
std::size_t status_bytes(const std::string& field) {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with(field + ":")) return std::stoull(line.substr(field.size() + 1)) * 1024;
  }
  return 0;
}

// Makes VmHWM start again from the current resident set.
void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

void BM_DecodeByteArrayArgument(benchmark::State& state) {
  const pelko::core::Dispatcher dispatcher(kTable);
  const pelko::platform::AppHandle app(std::make_shared<pelko::platform::HeadlessShell>());
  const std::string text = byte_array_call(kBytes);
  double peak_extra = 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::string payload = text;  // the call owns its payload, as a page call does
    reset_peak();
    const auto baseline = status_bytes("VmRSS");
    state.ResumeTiming();
    const auto reply =
        pelko::core::invoke_command(dispatcher, app, "import_custom_font", std::move(payload));
    state.PauseTiming();
    if (reply.kind != pelko::platform::CommandReply::Kind::Json || decoded_size != kBytes) {
      state.SkipWithError(("decode failed: " + reply.text).c_str());
      break;
    }
    peak_extra = std::max(peak_extra, double(status_bytes("VmHWM")) - double(baseline));
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
  state.counters["json_MB"] = double(text.size()) / 1e6;
  state.counters["bytes_MiB"] = double(kBytes) / (1024 * 1024);
  state.counters["peak_extra_MB"] = peak_extra / 1e6;
  state.counters["peak_extra_x_json"] = peak_extra / double(text.size());
}

BENCHMARK(BM_DecodeByteArrayArgument)->Unit(benchmark::kMillisecond)->MinTime(3);

}  // namespace

BENCHMARK_MAIN();
