/*
 * Decodes PNG from a ByteReader into an Image and encodes an Image back to PNG through libspng,
 * which is opened with dlopen on first use and bound into a table of function pointers. DecodePNG
 * checks the eight-byte signature itself, then gives libspng a read callback that replays those
 * bytes before pulling the rest from the reader. It reads the header, picks an output layout, lets
 * the caller's HeaderCheck refuse the image, and only then allocates and decodes the pixels. Image
 * keeps the packed rows and converts one pixel to RGBA on demand.
 */
#include "server/pkg/util/image.h"

#include <dlfcn.h>
#include <spng.h>

#include <algorithm>
#include <array>
#include <cassert>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

namespace qv::util {
namespace {

// The functions used, each named as in libspng without its "spng_" prefix.
#define QV_SPNG_FUNCTIONS(X) \
  X(ctx_new)                 \
  X(ctx_free)                \
  X(strerror)                \
  X(set_chunk_limits)        \
  X(set_png_stream)          \
  X(get_ihdr)                \
  X(get_trns)                \
  X(decoded_image_size)      \
  X(decode_image)            \
  X(set_option)              \
  X(set_ihdr)                \
  X(encode_image)            \
  X(get_png_buffer)

// libspng is opened the first time a picture is decoded or encoded, not when the service starts:
// most tills never print one, and loading it with zlib at every start cost 0.4 ms of start-up and
// 150 kB of resident memory.
struct Spng {
// Each member gets the pointer type of the libspng function of that name, so calls through the
// table are type checked against spng.h.
#define QV_SPNG_MEMBER(name) decltype(&spng_##name) name;
  QV_SPNG_FUNCTIONS(QV_SPNG_MEMBER)
#undef QV_SPNG_MEMBER
};

// The library's interface, or why it cannot be had; looked up once, by the first caller.
const Result<Spng>& LoadSpng() {
  // A function-local static is initialised once even with concurrent first callers, and a failure
  // is kept like a success, so loading is never retried.
  static const Result<Spng> loaded = []() -> Result<Spng> {
    // Never closed: the functions stay in use for the life of the process.
    void* lib = dlopen("libspng.so.0", RTLD_NOW | RTLD_LOCAL);
    if (lib == nullptr) return Error(std::string("png: cannot load libspng: ") + dlerror());
    Spng api{};
    const char* missing = nullptr;
    // Every symbol is looked up; the first one absent is the one named in the error.
    const auto bind = [&](auto& fn, const char* name) {
      void* sym = dlsym(lib, name);
      if (sym == nullptr && missing == nullptr) missing = name;
      fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(sym);
    };
#define QV_SPNG_BIND(name) bind(api.name, "spng_" #name);
    QV_SPNG_FUNCTIONS(QV_SPNG_BIND)
#undef QV_SPNG_BIND
    if (missing != nullptr) return Error(std::string("png: libspng lacks ") + missing);
    return api;
  }();
  return loaded;
}

// The free function travels in the deleter because its address is only known after loading.
struct CtxFree {
  decltype(&spng_ctx_free) free;
  void operator()(spng_ctx* ctx) const noexcept { free(ctx); }
};
using SpngPtr = std::unique_ptr<spng_ctx, CtxFree>;

// Releases the buffer that get_png_buffer passes to the caller.
struct MallocFree {
  void operator()(void* p) const noexcept { std::free(p); }
};

constexpr std::array<char, 8> kSignature = {'\x89', 'P', 'N', 'G', '\r', '\n', '\x1a', '\n'};

// Ancillary chunks (text, colour profiles) are kept in memory and may be compressed; real
// pages carry a few KiB of them at most.
constexpr std::size_t kMaxChunkBytes = 8u << 20;
// Handed to set_chunk_limits as the limit for one chunk and for all kept chunks together.
constexpr std::size_t kMaxChunkCacheBytes = 16u << 20;

Error PngError(const Spng& spng, int code) {
  // A truncated stream gets a fixed message rather than libspng's own text, which the tests match
  // exactly.
  if (code == SPNG_IO_EOF) return Error("png: unexpected end of data");
  return Error(std::string("png: ") + spng.strerror(code));
}

std::uint8_t ColorType(PixelFormat format) {
  switch (format) {
    case PixelFormat::kGray8:
      return SPNG_COLOR_TYPE_GRAYSCALE;
    case PixelFormat::kGrayAlpha8:
      return SPNG_COLOR_TYPE_GRAYSCALE_ALPHA;
    case PixelFormat::kRGB8:
      return SPNG_COLOR_TYPE_TRUECOLOR;
    case PixelFormat::kRGBA8:
      return SPNG_COLOR_TYPE_TRUECOLOR_ALPHA;
  }
  // Reached only for a value outside the enum.
  return SPNG_COLOR_TYPE_TRUECOLOR_ALPHA;
}

// The decoder pulls the image from here: first the signature bytes already consumed to
// recognise the format, then the rest of the reader. A reader error is kept so it can be
// returned in place of the decoder's generic I/O error.
struct Source {
  ByteReader* in;
  std::string_view replay;
  std::optional<Error> error;
};

// libspng asks for exactly len bytes, so the loop serves the replayed signature first and then
// calls Read until len is met, as a reader may return fewer bytes than asked. A reader returning 0
// ends the stream with SPNG_IO_EOF, and a reader error is kept in the Source so DecodePNG can
// return it in place of libspng's code.
int ReadSource(spng_ctx*, void* user, void* dst, std::size_t len) {
  auto* source = static_cast<Source*>(user);
  char* out = static_cast<char*>(dst);
  while (len > 0) {
    if (!source->replay.empty()) {
      const std::size_t n = std::min(len, source->replay.size());
      std::memcpy(out, source->replay.data(), n);
      source->replay.remove_prefix(n);
      out += n;
      len -= n;
      continue;
    }
    auto got = source->in->Read({out, len});
    if (!got) {
      source->error = got.error();
      return SPNG_IO_ERROR;
    }
    if (*got == 0) return SPNG_IO_EOF;
    out += *got;
    len -= *got;
  }
  return 0;
}

// Loops because Read may stop short; fewer bytes than out.size() come back only at the end of the
// stream.
Result<std::size_t> ReadFully(ByteReader& in, std::span<char> out) {
  std::size_t total = 0;
  while (total < out.size()) {
    auto got = in.Read(out.subspan(total));
    if (!got) return got.error();
    if (*got == 0) break;
    total += *got;
  }
  return total;
}

// The Image format, the libspng output format that produces it, and the decode flags.
struct Layout {
  PixelFormat format;
  int spng_format;
  int flags;
};

// The most compact layout that loses nothing a printer sees (16-bit samples are cut to 8).
Layout ChooseLayout(const spng_ihdr& ihdr, bool has_transparency) {
  const bool deep = ihdr.bit_depth == 16;
  // 8-bit gray with tRNS becomes kGrayAlpha8 with the key turned into alpha; 16-bit gray leaves
  // the switch and becomes RGB8 or RGBA8; 8-bit gray+alpha keeps the PNG's own two bytes a pixel;
  // palette and truecolor become RGB8, or RGBA8 when tRNS is present. Gray below 8 bits also asks
  // for G8, which widens each sample to a byte.
  switch (ihdr.color_type) {
    case SPNG_COLOR_TYPE_GRAYSCALE:
      if (!deep) {
        return has_transparency ? Layout{PixelFormat::kGrayAlpha8, SPNG_FMT_GA8, SPNG_DECODE_TRNS}
                                : Layout{PixelFormat::kGray8, SPNG_FMT_G8, 0};
      }
      break;
    case SPNG_COLOR_TYPE_GRAYSCALE_ALPHA:
      if (!deep) return {PixelFormat::kGrayAlpha8, SPNG_FMT_PNG, 0};
      return {PixelFormat::kRGBA8, SPNG_FMT_RGBA8, 0};
    case SPNG_COLOR_TYPE_TRUECOLOR_ALPHA:
      return {PixelFormat::kRGBA8, SPNG_FMT_RGBA8, 0};
    default:
      break;
  }
  return has_transparency ? Layout{PixelFormat::kRGBA8, SPNG_FMT_RGBA8, SPNG_DECODE_TRNS}
                          : Layout{PixelFormat::kRGB8, SPNG_FMT_RGB8, 0};
}

}  // namespace

Color Color::Premultiplied() const {
  const auto times_alpha = [this](std::uint8_t c) {
    // c * 0x101 widens the byte to 16 bits (255 becomes 65535), which is scaled by a / 255 and cut
    // to its high byte: 255 at alpha 128 gives 65535 * 128 / 255 = 32896, high byte 128. The
    // largest product, 65535 * 255, fits in 32 bits.
    const std::uint32_t wide = std::uint32_t{c} * 0x101U * a / 0xFFU;
    return static_cast<std::uint8_t>(wide >> 8);
  };
  return Color{times_alpha(r), times_alpha(g), times_alpha(b), a};
}

Image::Image(std::uint32_t width, std::uint32_t height, PixelFormat format,
             std::vector<std::uint8_t> pixels)
    : width_(width), height_(height), format_(format), pixels_(std::move(pixels)) {
  // Rows must be packed exactly; the check exists only in builds with asserts enabled.
  assert(pixels_.size() == Stride() * height_);
}

Color Image::At(std::uint32_t x, std::uint32_t y) const {
  assert(x < width_ && y < height_);
  // Rows lie Stride() bytes apart and pixels BytesPerPixel apart: x = 1 in an RGB image starts at
  // byte 3 of its row.
  const std::uint8_t* p = pixels_.data() + std::size_t{y} * Stride() + x * BytesPerPixel(format_);
  switch (format_) {
    case PixelFormat::kGray8:
      return Color{p[0], p[0], p[0], 0xFF};
    case PixelFormat::kGrayAlpha8:
      return Color{p[0], p[0], p[0], p[1]};
    case PixelFormat::kRGB8:
      return Color{p[0], p[1], p[2], 0xFF};
    case PixelFormat::kRGBA8:
      return Color{p[0], p[1], p[2], p[3]};
  }
  return Color{};
}

Result<Image> DecodePNG(ByteReader& in, const HeaderCheck& check) {
  std::array<char, kSignature.size()> head{};
  auto got = ReadFully(in, head);
  if (!got) return got.error();
  // Empty content, fewer than 8 bytes and any other first 8 bytes are all an unknown format, and
  // libspng is only loaded once the signature matches.
  if (*got != head.size() || head != kSignature) return Error("image: unknown format");

  const auto& loaded = LoadSpng();
  if (!loaded) return loaded.error();
  const Spng& spng = *loaded;
  // The signature was already taken from the reader, so the callback replays those eight bytes to
  // libspng first.
  Source source{&in, std::string_view(head.data(), head.size()), std::nullopt};
  // A saved reader error wins over libspng's code, which can only say that the read failed.
  const auto fail = [&](int code) { return source.error ? *source.error : PngError(spng, code); };

  const SpngPtr ctx(spng.ctx_new(0), CtxFree{spng.ctx_free});
  if (!ctx) return PngError(spng, SPNG_EMEM);
  // Nothing has been read yet, so an error here cannot come from the reader and goes straight to
  // PngError.
  if (const int rc = spng.set_chunk_limits(ctx.get(), kMaxChunkBytes, kMaxChunkCacheBytes)) {
    return PngError(spng, rc);
  }
  if (const int rc = spng.set_png_stream(ctx.get(), ReadSource, &source)) return fail(rc);

  spng_ihdr ihdr{};
  // The first call that reads: libspng pulls the signature and header through ReadSource here.
  if (const int rc = spng.get_ihdr(ctx.get(), &ihdr)) return fail(rc);
  spng_trns trns{};
  const int trns_rc = spng.get_trns(ctx.get(), &trns);
  // SPNG_ECHUNKAVAIL is taken as an image with no tRNS chunk; any other failure ends the decode.
  if (trns_rc != 0 && trns_rc != SPNG_ECHUNKAVAIL) return fail(trns_rc);
  const Layout layout = ChooseLayout(ihdr, trns_rc == 0);

  ImageHeader header{ihdr.width, ihdr.height, layout.format, 0};
  // libspng computes the pixel bytes for the chosen output format, e.g. 3 x 2 in RGB8 gives 18.
  if (const int rc = spng.decoded_image_size(ctx.get(), layout.spng_format, &header.bytes)) {
    return fail(rc);
  }
  // The check sees the final size before the vector is allocated; an empty check accepts every
  // header.
  if (check) {
    if (auto ok = check(header); !ok) return ok.error();
  }

  std::vector<std::uint8_t> pixels(header.bytes);
  if (const int rc = spng.decode_image(ctx.get(), pixels.data(), pixels.size(), layout.spng_format,
                                       layout.flags)) {
    return fail(rc);
  }
  return Image(header.width, header.height, header.format, std::move(pixels));
}

Result<std::string> EncodePNG(const Image& image) {
  const auto& loaded = LoadSpng();
  if (!loaded) return loaded.error();
  const Spng& spng = *loaded;
  const SpngPtr ctx(spng.ctx_new(SPNG_CTX_ENCODER), CtxFree{spng.ctx_free});
  if (!ctx) return PngError(spng, SPNG_EMEM);
  // SPNG_ENCODE_TO_BUFFER makes libspng build the file in memory, to be fetched with
  // get_png_buffer.
  if (const int rc = spng.set_option(ctx.get(), SPNG_ENCODE_TO_BUFFER, 1)) {
    return PngError(spng, rc);
  }
  spng_ihdr ihdr{};
  ihdr.width = image.Width();
  ihdr.height = image.Height();
  // Images hold only 8-bit channels, so with SPNG_FMT_PNG their packed rows are already in the
  // PNG's own sample layout.
  ihdr.bit_depth = 8;
  ihdr.color_type = ColorType(image.Format());
  if (const int rc = spng.set_ihdr(ctx.get(), &ihdr)) return PngError(spng, rc);
  const auto pixels = image.Pixels();
  // SPNG_ENCODE_FINALIZE completes the file in this one call.
  if (const int rc = spng.encode_image(ctx.get(), pixels.data(), pixels.size(), SPNG_FMT_PNG,
                                       SPNG_ENCODE_FINALIZE)) {
    return PngError(spng, rc);
  }
  std::size_t len = 0;
  int rc = 0;
  const std::unique_ptr<void, MallocFree> png(spng.get_png_buffer(ctx.get(), &len, &rc));
  // A null buffer with no error code still fails, reported as out of memory.
  if (!png) return PngError(spng, rc != 0 ? rc : SPNG_EMEM);
  return std::string(static_cast<const char*>(png.get()), len);
}

}  // namespace qv::util
