/*
 * Tests the image code against a directly linked libspng: pixel lookup and premultiplication on
 * hand-made images, PNG round trips of each format, decoding of layouts the service never writes
 * (built by EncodeRaw), and the errors for foreign, truncated, damaged, inflating and
 * reader-failing input, plus a HeaderCheck that refuses before any pixel data is read.
 */
#include "server/pkg/util/image.h"

#include <gtest/gtest.h>
#include <spng.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace qv::util {
namespace {

// Wraps the bytes in a StringReader; the default check is empty, so any header is accepted.
Result<Image> Decode(std::string_view png, const HeaderCheck& check = {}) {
  StringReader in(png);
  return DecodePNG(in, check);
}

// The IHDR values, the rows in raw PNG layout, and an optional PLTE and tRNS.
struct RawPNG {
  std::uint32_t width, height;
  std::uint8_t color_type, bit_depth;
  std::vector<std::uint8_t> rows;  // in the PNG's own layout, big-endian samples
  std::vector<spng_plte_entry> palette;
  std::optional<spng_trns> trns;
};

// Encodes layouts the service never writes itself (palette, 1-bit, 16-bit, tRNS).
std::string EncodeRaw(const RawPNG& raw) {
  // EXPECT is used rather than ASSERT because gtest's ASSERT cannot return from a function that
  // returns a string; a failed step is recorded and encoding goes on.
  std::unique_ptr<spng_ctx, decltype(&spng_ctx_free)> ctx(spng_ctx_new(SPNG_CTX_ENCODER),
                                                          spng_ctx_free);
  EXPECT_EQ(spng_set_option(ctx.get(), SPNG_ENCODE_TO_BUFFER, 1), 0);
  spng_ihdr ihdr{};
  ihdr.width = raw.width;
  ihdr.height = raw.height;
  ihdr.bit_depth = raw.bit_depth;
  ihdr.color_type = raw.color_type;
  EXPECT_EQ(spng_set_ihdr(ctx.get(), &ihdr), 0);
  if (!raw.palette.empty()) {
    spng_plte plte{};
    plte.n_entries = static_cast<std::uint32_t>(raw.palette.size());
    // Copies each entry into the fixed array of spng_plte.
    for (std::size_t i = 0; i < raw.palette.size(); ++i) plte.entries[i] = raw.palette[i];
    EXPECT_EQ(spng_set_plte(ctx.get(), &plte), 0);
  }
  if (raw.trns) {
    spng_trns trns = *raw.trns;
    EXPECT_EQ(spng_set_trns(ctx.get(), &trns), 0);
  }
  // SPNG_FMT_RAW takes the rows unchanged, so sub-byte and 16-bit samples are written exactly as
  // given.
  EXPECT_EQ(spng_encode_image(ctx.get(), raw.rows.data(), raw.rows.size(), SPNG_FMT_RAW,
                              SPNG_ENCODE_FINALIZE),
            0);
  std::size_t len = 0;
  int rc = 0;
  // The buffer from spng_get_png_buffer is released with std::free when it goes out of scope.
  std::unique_ptr<void, decltype(&std::free)> buf(spng_get_png_buffer(ctx.get(), &len, &rc),
                                                  std::free);
  EXPECT_EQ(rc, 0);
  return std::string(static_cast<const char*>(buf.get()), len);
}

// Each image is 2 x 1 with a distinct first pixel, so At(1, 0) proves the offset skips exactly one
// pixel.
TEST(ImageTest, ColourAtAPointInEveryLayout) {
  const struct {
    PixelFormat format;
    std::vector<std::uint8_t> pixels;  // 2 x 1
    Color want;                        // at (1, 0)
  } kCases[] = {
      {PixelFormat::kGray8, {1, 200}, {200, 200, 200, 255}},
      {PixelFormat::kGrayAlpha8, {1, 2, 200, 50}, {200, 200, 200, 50}},
      {PixelFormat::kRGB8, {1, 2, 3, 10, 20, 30}, {10, 20, 30, 255}},
      {PixelFormat::kRGBA8, {1, 2, 3, 4, 10, 20, 30, 40}, {10, 20, 30, 40}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(static_cast<int>(c.format));
    const Image image(2, 1, c.format, c.pixels);
    EXPECT_EQ(image.At(1, 0), c.want);
  }
}

// Worked case: 200 at alpha 100 gives 200 * 257 * 100 / 255 = 20156, high byte 78.
TEST(ImageTest, Premultiplied) {
  const struct {
    Color in, want;
  } kCases[] = {
      {{255, 255, 255, 0}, {0, 0, 0, 0}},
      {{12, 200, 255, 255}, {12, 200, 255, 255}},
      {{255, 200, 1, 128}, {128, 100, 0, 128}},
      {{200, 200, 200, 100}, {78, 78, 78, 100}},
  };
  for (const auto& c : kCases) EXPECT_EQ(c.in.Premultiplied(), c.want);
}

TEST(ImageTest, EncodeDecodeKeepsLayoutAndPixels) {
  std::mt19937 rng(3);
  for (const auto format :
       {PixelFormat::kGray8, PixelFormat::kGrayAlpha8, PixelFormat::kRGB8, PixelFormat::kRGBA8}) {
    SCOPED_TRACE(static_cast<int>(format));
    // Width 37 gives rows of odd length in every format, e.g. 111 bytes in RGB.
    std::vector<std::uint8_t> pixels(37 * 5 * BytesPerPixel(format));
    for (auto& p : pixels) p = static_cast<std::uint8_t>(rng());
    const Image image(37, 5, format, pixels);
    auto png = EncodePNG(image);
    ASSERT_TRUE(png) << png.error().text();
    auto back = Decode(*png);
    ASSERT_TRUE(back) << back.error().text();
    EXPECT_EQ(back->Width(), 37u);
    EXPECT_EQ(back->Height(), 5u);
    EXPECT_EQ(back->Format(), format);
    EXPECT_TRUE(
        std::equal(pixels.begin(), pixels.end(), back->Pixels().begin(), back->Pixels().end()));
  }
}

TEST(ImageTest, OtherLayoutsBecomeEightBitColour) {
  // Palette entries are RGBA; the tRNS values either name gray 7 as transparent or give palette
  // index 0 alpha 0.
  const std::vector<spng_plte_entry> palette = {{10, 20, 30, 255}, {40, 50, 60, 255}};
  spng_trns gray_key{};
  gray_key.gray = 7;
  spng_trns palette_alpha{};
  palette_alpha.n_type3_entries = 1;
  palette_alpha.type3_alpha[0] = 0;
  const struct {
    std::string_view name;
    RawPNG raw;  // 2 x 1
    PixelFormat want_format;
    Color want0, want1;
  } kCases[] = {
      {"1-bit gray",
       {2, 1, SPNG_COLOR_TYPE_GRAYSCALE, 1, {0x40}, {}, {}},
       PixelFormat::kGray8,
       {0, 0, 0, 255},
       {255, 255, 255, 255}},
      {"gray with a transparent key",
       {2, 1, SPNG_COLOR_TYPE_GRAYSCALE, 8, {7, 9}, {}, gray_key},
       PixelFormat::kGrayAlpha8,
       {7, 7, 7, 0},
       {9, 9, 9, 255}},
      {"16-bit gray",
       {2, 1, SPNG_COLOR_TYPE_GRAYSCALE, 16, {0x12, 0x34, 0xFF, 0x00}, {}, {}},
       PixelFormat::kRGB8,
       {0x12, 0x12, 0x12, 255},
       {0xFF, 0xFF, 0xFF, 255}},
      {"palette",
       {2, 1, SPNG_COLOR_TYPE_INDEXED, 8, {1, 0}, palette, {}},
       PixelFormat::kRGB8,
       {40, 50, 60, 255},
       {10, 20, 30, 255}},
      {"palette with alpha",
       {2, 1, SPNG_COLOR_TYPE_INDEXED, 8, {1, 0}, palette, palette_alpha},
       PixelFormat::kRGBA8,
       {40, 50, 60, 255},
       {10, 20, 30, 0}},
      {"16-bit RGBA",
       {2,
        1,
        SPNG_COLOR_TYPE_TRUECOLOR_ALPHA,
        16,
        {1, 0, 2, 0, 3, 0, 0x80, 0, 9, 9, 8, 8, 7, 7, 0xFF, 0xFF},
        {},
        {}},
       PixelFormat::kRGBA8,
       {1, 2, 3, 0x80},
       {9, 8, 7, 255}},
  };
  // The byte 0x40 holds 1-bit pixels 0 and 1, widened to 0 and 255; 16-bit samples keep their high
  // byte, so 0x1234 reads 0x12; palette indices 1, 0 reverse the entries' order.
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto image = Decode(EncodeRaw(c.raw));
    ASSERT_TRUE(image) << image.error().text();
    EXPECT_EQ(image->Format(), c.want_format);
    EXPECT_EQ(image->At(0, 0), c.want0);
    EXPECT_EQ(image->At(1, 0), c.want1);
  }
}

std::string SmallPNG() {
  // 3 x 2 RGB of one value, 18 pixel bytes.
  auto png = EncodePNG(Image(3, 2, PixelFormat::kRGB8, std::vector<std::uint8_t>(18, 0x55)));
  EXPECT_TRUE(png);
  return *png;
}

TEST(ImageTest, ForeignAndDamagedContent) {
  const std::string png = SmallPNG();
  std::string bad_crc = png;
  // Only the "png: " prefix is checked below, not libspng's exact text.
  bad_crc[bad_crc.size() / 2] ^= 0x01;  // inside the image data
  const struct {
    std::string_view name;
    std::string content;
    std::string_view want;
  } kCases[] = {
      {"empty", "", "image: unknown format"},
      {"shorter than a signature", "\x89PNG", "image: unknown format"},
      {"jpeg", "\xFF\xD8\xFF\xE0\x00\x10JFIF\x00", "image: unknown format"},
      {"signature only", png.substr(0, 8), "png: unexpected end of data"},
      {"cut inside the data", png.substr(0, png.size() - 20), "png: unexpected end of data"},
  };
  // Content cut after the signature passes the format check and then runs out inside libspng,
  // which maps to the fixed end-of-data message.
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto got = Decode(c.content);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().text(), c.want);
  }
  auto damaged = Decode(bad_crc);
  ASSERT_FALSE(damaged);
  EXPECT_EQ(damaged.error().text().rfind("png: ", 0), 0u) << damaged.error().text();
}

TEST(ImageTest, CompressedChunkCannotInflate) {
  // The path is relative to the working directory; the file's compressed chunk is expected to
  // exceed the limits DecodePNG sets.
  std::ifstream in("testdata/comment_inflating_to_12MiB.png", std::ios::binary);
  ASSERT_TRUE(in);
  const std::string png{std::istreambuf_iterator<char>(in), {}};
  auto got = Decode(png);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text(), "png: reached chunk/cache limits");
}

// Unlike StringReader it fails, rather than returning 0, once its bytes run out, and keeps
// failing.
class FailingReader final : public ByteReader {
 public:
  explicit FailingReader(std::string_view data) : data_(data) {}
  Result<std::size_t> Read(std::span<char> out) override {
    if (data_.empty()) return Error("base64: illegal byte 0x2a at input byte 99");
    const std::size_t n = std::min(out.size(), data_.size());
    std::copy_n(data_.data(), n, out.data());
    data_.remove_prefix(n);
    return n;
  }

 private:
  std::string_view data_;
};

TEST(ImageTest, ReaderErrorReplacesTheDecodersOwn) {
  const std::string png = SmallPNG();
  // Cut 4 fails during the signature read, before libspng is loaded; 20 fails inside the header;
  // size - 20 inside the pixel data. Each time the reader's error must come back unchanged.
  for (const std::size_t cut : {std::size_t{4}, std::size_t{20}, png.size() - 20}) {
    SCOPED_TRACE(cut);
    FailingReader in(std::string_view(png).substr(0, cut));
    auto got = DecodePNG(in, {});
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().text(), "base64: illegal byte 0x2a at input byte 99");
  }
}

TEST(ImageTest, HeaderCheckRefusesBeforeThePixelsAreRead) {
  // Cut where the image data begins: a decoder that went on to the pixels would report the cut.
  const std::string png = SmallPNG();
  // Keeps the file up to the "IDAT" chunk type, so the header is complete but no pixel data can be
  // read.
  const std::string header_only = png.substr(0, png.find("IDAT") + 4);
  ImageHeader seen;
  auto got = Decode(header_only, [&seen](const ImageHeader& h) -> Status {
    seen = h;
    return Error("too large");
  });
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text(), "too large");
  EXPECT_EQ(seen.width, 3u);
  EXPECT_EQ(seen.height, 2u);
  EXPECT_EQ(seen.format, PixelFormat::kRGB8);
  // 18 is 3 x 2 pixels at 3 bytes each.
  EXPECT_EQ(seen.bytes, 18u);
}

}  // namespace
}  // namespace qv::util
