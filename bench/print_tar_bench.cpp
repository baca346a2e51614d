// Figures for the print route: a base64 tar archive of ten long receipts decoded through
// PrintTar, against the PNG decoder alone on the same ten PNGs.
//   print_tar_bench                  time and megapixels per second of both paths
//   print_tar_bench --mode=tar|bare  one run in this fresh process; peak memory of that run
#include <archive.h>
#include <archive_entry.h>
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <openssl/evp.h>
#include <spng.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "server/devices/capabilities.h"
#include "server/devices/printers.h"
#include "server/devices/printers_tar.h"
#include "server/pkg/util/base64.h"
#include "server/pkg/util/byte_reader.h"
#include "server/pkg/util/image.h"

namespace {

constexpr std::uint32_t kWidth = 576;
constexpr std::uint32_t kHeight = 4000;
constexpr int kPages = 10;
constexpr double kPixels = double{kWidth} * kHeight * kPages;

// A receipt as a browser canvas hands it over: RGBA, white paper, lines of black "glyphs"
// (short runs of dark columns) 24 pixels high with 10-pixel gaps, ragged line ends.
std::string ReceiptPNG(unsigned seed) {
  std::mt19937 engine(seed);
  const auto rng = [&engine] { return static_cast<std::uint32_t>(engine()); };
  std::vector<std::uint8_t> pixels(std::size_t{kWidth} * kHeight * 4, 0xFF);
  for (std::uint32_t top = 20; top + 24 < kHeight; top += 34) {
    const std::uint32_t line_end = 200 + rng() % (kWidth - 220);
    for (std::uint32_t x = 16; x < line_end;) {
      const std::uint32_t glyph = 6 + rng() % 8;
      const std::uint64_t mask = rng() | std::uint64_t{rng()} << 32;
      for (std::uint32_t y = top + 4; y < top + 20; ++y) {
        for (std::uint32_t dx = 0; dx < glyph; ++dx) {
          if (((mask >> ((dx + y) % 64)) & 1) == 0) continue;
          std::uint8_t* p = &pixels[(std::size_t{y} * kWidth + x + dx) * 4];
          p[0] = p[1] = p[2] = 0;
        }
      }
      x += glyph + 2 + (rng() % 12 == 0 ? 12 : 0);
    }
  }
  auto png = qv::util::EncodePNG(
      qv::util::Image(kWidth, kHeight, qv::util::PixelFormat::kRGBA8, std::move(pixels)));
  if (!png) std::abort();
  return *png;
}

std::string Tar(const std::vector<std::string>& files) {
  std::string out;
  std::unique_ptr<archive, decltype(&archive_write_free)> a(archive_write_new(),
                                                            archive_write_free);
  archive_write_set_format_ustar(a.get());
  const auto write = [](archive*, void* user, const void* buf, std::size_t n) -> la_ssize_t {
    static_cast<std::string*>(user)->append(static_cast<const char*>(buf), n);
    return static_cast<la_ssize_t>(n);
  };
  archive_write_open(a.get(), &out, nullptr, write, nullptr);
  for (std::size_t i = 0; i < files.size(); ++i) {
    std::unique_ptr<archive_entry, decltype(&archive_entry_free)> e(archive_entry_new(),
                                                                    archive_entry_free);
    const std::string name = "page" + std::to_string(i) + ".png";
    archive_entry_set_pathname(e.get(), name.c_str());
    archive_entry_set_filetype(e.get(), AE_IFREG);
    archive_entry_set_perm(e.get(), 0644);
    archive_entry_set_size(e.get(), static_cast<la_int64_t>(files[i].size()));
    archive_write_header(a.get(), e.get());
    archive_write_data(a.get(), files[i].data(), files[i].size());
  }
  archive_write_close(a.get());
  return out;
}

// Wrapped at 76 columns with CR LF, as a browser's or a mail tool's encoder may send it.
std::string Base64(std::string_view data) {
  std::string line(4 * ((data.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(line.data()),
                                reinterpret_cast<const unsigned char*>(data.data()),
                                static_cast<int>(data.size()));
  line.resize(static_cast<std::size_t>(n));
  std::string out;
  for (std::size_t i = 0; i < line.size(); i += 76) out.append(line, i, 76).append("\r\n");
  return out;
}

struct Fixture {
  std::vector<std::string> pngs;
  std::string body;
};

const Fixture& Receipts() {
  static const Fixture fixture = [] {
    Fixture f;
    for (int i = 0; i < kPages; ++i) f.pngs.push_back(ReceiptPNG(static_cast<unsigned>(i)));
    f.body = Base64(Tar(f.pngs));
    return f;
  }();
  return fixture;
}

// Keeps the job alive until PrintJob returns, as a back-end would, and nothing after.
class CountingPrinter final : public qv::devices::Printer {
 public:
  qv::util::Status PrintJob(const qv::devices::PrintJob& job) const override {
    pages_ += job.Pages.size();
    return {};
  }
  mutable std::size_t pages_ = 0;
};

bool RunTar(const Fixture& f) {
  CountingPrinter printer;
  qv::util::Base64Decoder archive(f.body);
  return static_cast<bool>(qv::devices::PrintTar(printer, archive)) &&
         printer.pages_ == static_cast<std::size_t>(kPages);
}

// libspng by itself, from memory, into the same layout; the images are kept until the end as
// the print path keeps its pages.
bool RunBare(const Fixture& f) {
  std::vector<std::vector<std::uint8_t>> images;
  for (const std::string& png : f.pngs) {
    std::unique_ptr<spng_ctx, decltype(&spng_ctx_free)> ctx(spng_ctx_new(0), spng_ctx_free);
    std::size_t size = 0;
    if (spng_set_png_buffer(ctx.get(), png.data(), png.size()) != 0 ||
        spng_decoded_image_size(ctx.get(), SPNG_FMT_PNG, &size) != 0) {
      return false;
    }
    std::vector<std::uint8_t> pixels(size);
    if (spng_decode_image(ctx.get(), pixels.data(), size, SPNG_FMT_PNG, 0) != 0) return false;
    images.push_back(std::move(pixels));
  }
  return images.size() == static_cast<std::size_t>(kPages);
}

void BM_PrintTar(benchmark::State& state) {
  const Fixture& f = Receipts();
  for (auto _ : state) {
    if (!RunTar(f)) state.SkipWithError("PrintTar failed");
  }
  state.counters["Mpx/s"] =
      benchmark::Counter(kPixels / 1e6, benchmark::Counter::kIsIterationInvariantRate);
  state.counters["body_KiB"] = static_cast<double>(f.body.size()) / 1024;
}
BENCHMARK(BM_PrintTar)->Unit(benchmark::kMillisecond);

void BM_DecodeBare(benchmark::State& state) {
  const Fixture& f = Receipts();
  for (auto _ : state) {
    if (!RunBare(f)) state.SkipWithError("decode failed");
  }
  state.counters["Mpx/s"] =
      benchmark::Counter(kPixels / 1e6, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_DecodeBare)->Unit(benchmark::kMillisecond);

long StatusKiB(const char* field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  const std::size_t n = std::strlen(field);
  while (std::getline(status, line)) {
    if (line.compare(0, n, field) == 0) return std::stol(line.substr(n + 1));
  }
  return -1;
}

// One run in a fresh process: the peak is reset once the fixture is built, so it shows what
// the run itself added on top of the resident baseline.
int MeasureMemory(std::string_view mode) {
  const Fixture& f = Receipts();
  malloc_trim(0);  // hand back what building the fixture freed, so the run cannot reuse it
  { std::ofstream("/proc/self/clear_refs") << "5"; }
  const long baseline = StatusKiB("VmRSS:");
  const bool ok = mode == "tar" ? RunTar(f) : RunBare(f);
  const long peak = StatusKiB("VmHWM:");
  const double decoded_kib = kPixels * 4 / 1024;
  std::printf(
      "mode=%.*s ok=%d body=%zu KiB baseline=%ld KiB peak=%ld KiB added=%ld KiB "
      "decoded_pixels=%.0f KiB added/decoded=%.2f\n",
      static_cast<int>(mode.size()), mode.data(), ok ? 1 : 0, f.body.size() / 1024, baseline, peak,
      peak - baseline, decoded_kib, static_cast<double>(peak - baseline) / decoded_kib);
  return ok ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--mode=tar" || arg == "--mode=bare") return MeasureMemory(arg.substr(7));
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
