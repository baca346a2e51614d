// Writes a small opaque gray PNG of the given size, so the end-to-end scripts can build print
// archives whose pages are told apart by their sizes.
#include <spng.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

namespace {

// Deleter so that the unique_ptr below frees the spng context on every return path.
struct CtxFree {
  void operator()(spng_ctx* ctx) const noexcept { spng_ctx_free(ctx); }
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s WIDTH HEIGHT OUT.png\n", argv[0]);
    return 2;
  }
  // strtoul yields 0 for text that is not a number, and the range check then rejects it: "abc"
  // gives width 0 and exit status 2.
  const auto width = static_cast<std::uint32_t>(std::strtoul(argv[1], nullptr, 10));
  const auto height = static_cast<std::uint32_t>(std::strtoul(argv[2], nullptr, 10));
  if (width == 0 || height == 0 || width > 4096 || height > 4096) {
    std::fprintf(stderr, "sizes must be 1..4096\n");
    return 2;
  }
  // One byte per pixel at 8-bit grayscale, each 0x80. The 4096x4096 maximum makes a buffer of 16
  // MiB.
  std::vector<unsigned char> pixels(std::size_t{width} * height, 0x80);
  const std::unique_ptr<spng_ctx, CtxFree> ctx(spng_ctx_new(SPNG_CTX_ENCODER));
  // The image is encoded into spng's own buffer, which is fetched afterwards with
  // spng_get_png_buffer and released with free.
  spng_set_option(ctx.get(), SPNG_ENCODE_TO_BUFFER, 1);
  spng_ihdr ihdr{};
  ihdr.width = width;
  ihdr.height = height;
  ihdr.bit_depth = 8;
  ihdr.color_type = SPNG_COLOR_TYPE_GRAYSCALE;
  spng_set_ihdr(ctx.get(), &ihdr);
  if (const int err = spng_encode_image(ctx.get(), pixels.data(), pixels.size(), SPNG_FMT_PNG,
                                        SPNG_ENCODE_FINALIZE);
      err != 0) {
    std::fprintf(stderr, "encode: %s\n", spng_strerror(err));
    return 1;
  }
  std::size_t size = 0;
  int err = 0;
  const std::unique_ptr<void, decltype(&std::free)> png(spng_get_png_buffer(ctx.get(), &size, &err),
                                                        &std::free);
  if (!png) {
    std::fprintf(stderr, "encode: %s\n", spng_strerror(err));
    return 1;
  }
  std::FILE* out = std::fopen(argv[3], "wb");
  // A failed open, a short write or a failed close is reported through perror, with exit status 1.
  if (out == nullptr || std::fwrite(png.get(), 1, size, out) != size || std::fclose(out) != 0) {
    std::perror(argv[3]);
    return 1;
  }
  return 0;
}
