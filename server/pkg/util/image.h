// A decoded raster picture, as printer back-ends receive it. The pixels stay in the compact
// layout the PNG decoder produced (1 to 4 bytes a pixel, 8 bits a channel, straight alpha), so a
// long gray receipt costs one byte per dot; At() gives any pixel as straight 8-bit RGBA.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "server/pkg/util/byte_reader.h"
#include "server/pkg/util/result.h"

namespace qv::util {

enum class PixelFormat : std::uint8_t { kGray8, kGrayAlpha8, kRGB8, kRGBA8 };

constexpr std::size_t BytesPerPixel(PixelFormat format) {
  switch (format) {
    case PixelFormat::kGray8:
      return 1;
    case PixelFormat::kGrayAlpha8:
      return 2;
    case PixelFormat::kRGB8:
      return 3;
    case PixelFormat::kRGBA8:
      return 4;
  }
  return 4;
}

// 8-bit channels with straight (not premultiplied) alpha.
struct Color {
  std::uint8_t r = 0, g = 0, b = 0, a = 0;
  // Colour premultiplied by alpha, computed in 16 bits a channel and cut to the high byte, so a
  // fully transparent pixel becomes 0,0,0,0 and an opaque one keeps its colour.
  Color Premultiplied() const;
  friend bool operator==(const Color&, const Color&) = default;
};

class Image {
 public:
  Image() = default;  // 0 x 0
  // `pixels` holds the rows top to bottom, each Width() * BytesPerPixel(format) bytes, no padding.
  Image(std::uint32_t width, std::uint32_t height, PixelFormat format,
        std::vector<std::uint8_t> pixels);

  // The bounds always start at the origin: x runs over [0, Width()), y over [0, Height()).
  std::uint32_t Width() const { return width_; }
  std::uint32_t Height() const { return height_; }
  PixelFormat Format() const { return format_; }
  std::span<const std::uint8_t> Pixels() const { return pixels_; }
  std::size_t Stride() const { return std::size_t{width_} * BytesPerPixel(format_); }

  // The pixel at (x, y), which must lie inside the bounds.
  Color At(std::uint32_t x, std::uint32_t y) const;

 private:
  std::uint32_t width_ = 0;
  std::uint32_t height_ = 0;
  PixelFormat format_ = PixelFormat::kRGBA8;
  std::vector<std::uint8_t> pixels_;
};

// The size and pixel layout of a PNG image, known from its header before any pixel is decoded.
struct ImageHeader {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  PixelFormat format = PixelFormat::kRGBA8;
  std::size_t bytes = 0;  // what the decoded pixels will take
};

// Refuses an image from its header alone, before memory for its pixels is allocated.
using HeaderCheck = std::function<Status(const ImageHeader&)>;

// Decodes one PNG image read from `in`. Content that does not begin with the PNG signature, empty
// content included, is "image: unknown format"; a damaged image gives the decoder's error
// ("png: ..."); an error of `in` itself is returned unchanged. Gray, gray+alpha, RGB and RGBA
// images of 8 bits keep their layout; palette and 16-bit images become RGB or RGBA of 8 bits.
// Ancillary chunks are held to a few MiB, so a compressed text or profile cannot inflate.
Result<Image> DecodePNG(ByteReader& in, const HeaderCheck& check);

// The image as a PNG file with the encoder's default settings, or the encoder's error.
Result<std::string> EncodePNG(const Image& image);

}  // namespace qv::util
