// Print jobs from archives: the body of a print request is a tar archive of PNG pages (behind a
// base64 layer the caller strips lazily). Every page is decoded before anything is printed, so a
// damaged or foreign entry anywhere means no page of the archive is printed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "server/pkg/util/byte_reader.h"
#include "server/pkg/util/image.h"
#include "server/pkg/util/result.h"

namespace qv::devices {

class Printer;

// Bounds on one job, checked from each PNG header before its pixels are allocated. Receipts are
// 576 or 832 dots wide and a few metres long (8 dots a millimetre); labels up to ~1700 dots wide.
inline constexpr std::size_t kMaxPagesPerJob = 1000;
inline constexpr std::uint32_t kMaxPageWidth = 4096;     // pixels
inline constexpr std::uint32_t kMaxPageHeight = 100000;  // pixels: 12.5 m at 8 dots a millimetre
// Pixels of all pages together: 256 MiB once a back-end expands them to 4 bytes each (the
// decoded pages themselves take 1 to 4 bytes a pixel).
inline constexpr std::size_t kMaxJobPixels = std::size_t{64} << 20;

// Decodes every entry of the tar archive read from `archive` into an image, in archive order.
// The archive ends at its end marker or at the end of the stream; no bytes, or an end marker
// alone, give no images. A reader error (such as the base64 layer's) is returned unchanged, a
// damaged archive gives "tar: ...", an entry that is not a PNG image "image: unknown format".
util::Result<std::vector<util::Image>> ReadTar(util::ByteReader& archive);

// Reads and decodes the whole archive, then prints it with PrintImages.
util::Status PrintTar(const Printer& printer, util::ByteReader& archive);

}  // namespace qv::devices
