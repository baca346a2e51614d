// Figures for the JSON writer (on every reply) and the record reader (every request body).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>

#include "server/pkg/json/reader.h"
#include "server/pkg/json/writer.h"

namespace {

using qv::json::Writer;

void BM_AppendStringAscii(benchmark::State& state) {
  const std::string text(static_cast<std::size_t>(state.range(0)), 'a');
  std::string out;
  for (auto _ : state) {
    out.clear();
    qv::json::AppendString(out, text);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_AppendStringAscii)->Arg(16)->Arg(4096);

void BM_AppendStringMixed(benchmark::State& state) {
  std::string text;
  while (text.size() < 4096) text += "Caf\u00e9 <Star> & \"Zebra\"\n\u20ac 19.99 ";
  std::string out;
  for (auto _ : state) {
    out.clear();
    qv::json::AppendString(out, text);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}
BENCHMARK(BM_AppendStringMixed);

void BM_AppendNumber(benchmark::State& state) {
  const double values[] = {160, 12.5, 183.2, 19.99, 0.30000000000000004, 1e21, 1e-7, 1000000};
  std::string out;
  for (auto _ : state) {
    out.clear();
    for (const double v : values) qv::json::AppendNumber(out, v);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(state.iterations() * 8);
}
BENCHMARK(BM_AppendNumber);

// A device list reply of 50 printers and terminals.
void BM_WriteDeviceList(benchmark::State& state) {
  for (auto _ : state) {
    Writer w;
    w.BeginObject().Key("data").BeginArray();
    for (int i = 0; i < 50; ++i) {
      w.BeginObject()
          .Key("id")
          .String("00:11:62:0a:0b:0c")
          .Key("name")
          .String("Star TSP143IIIW (STR_T-001)")
          .Key("vendor")
          .String("starmicronics")
          .Key("ip")
          .String("192.168.1.23")
          .Key("commands")
          .BeginArray()
          .BeginObject()
          .Key("name")
          .String("printImages")
          .Key("props")
          .BeginObject()
          .Key("dpi")
          .Number(160)
          .Key("receipts")
          .Bool(true)
          .EndObject()
          .EndObject()
          .BeginObject()
          .Key("name")
          .String("kickCashDrawer")
          .EndObject()
          .EndArray()
          .EndObject();
    }
    w.EndArray().EndObject();
    benchmark::DoNotOptimize(w.str().data());
  }
}
BENCHMARK(BM_WriteDeviceList);

void BM_ReadPaymentRequest(benchmark::State& state) {
  const std::string body =
      R"({"type":"sale","amount":19.99,"referenceNumber":"A-1042","signatureCapture":true,)"
      R"("extra":{"cart":[1,2,3],"note":"ignored"}})";
  for (auto _ : state) {
    std::string type, reference;
    double amount = 0;
    bool signature = false;
    const qv::json::Field fields[] = {{"type", &type},
                                      {"amount", &amount},
                                      {"referenceNumber", &reference},
                                      {"signatureCapture", &signature}};
    auto got = qv::json::ReadObject(body, "PaymentTransactionRequest", fields);
    benchmark::DoNotOptimize(got);
    benchmark::DoNotOptimize(amount);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(body.size()));
}
BENCHMARK(BM_ReadPaymentRequest);

}  // namespace

BENCHMARK_MAIN();
