/*
 * Decodes a tar archive of PNG pages into images and then prints them. ReadTar reads the first
 * chunk itself, then gives libarchive a Source whose callback ReadSource hands out that chunk once
 * and reads more after it. Each entry is decoded through EntryReader, with a header check that
 * enforces the page and job bounds before pixels are allocated. Source keeps the byte reader's own
 * error so ArchiveError reports it instead of libarchive's text, and PrintTar prints only after
 * every page has decoded.
 */
#include "server/devices/printers_tar.h"

#include <archive.h>
#include <archive_entry.h>

#include <array>
#include <cerrno>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "server/devices/printers.h"

namespace qv::devices {
namespace {

// Frees the libarchive reader on every return path of ReadTar.
struct ArchiveFree {
  void operator()(archive* a) const noexcept { archive_read_free(a); }
};
using ArchivePtr = std::unique_ptr<archive, ArchiveFree>;

// What the tar reader pulls its bytes from. The reader's own error is kept: the tar reader
// only learns that the read failed, and the client must see why.
struct Source {
  util::ByteReader* in;
  std::optional<util::Error> error;
  std::size_t preread = 0;  // bytes at the front of `buffer` read before the tar reader opened
  // Shared by the preread chunk and every later read; libarchive may use the bytes it was handed
  // until its next callback, which refills this same buffer.
  std::array<char, 64 * 1024> buffer;
};

la_ssize_t ReadSource(archive* a, void* user, const void** out) {
  auto* source = static_cast<Source*>(user);
  // The preread bytes are handed out exactly once, because exchange sets the count back to zero.
  if (source->preread > 0) {
    *out = source->buffer.data();
    return static_cast<la_ssize_t>(std::exchange(source->preread, 0));
  }
  auto got = source->in->Read(source->buffer);
  if (!got) {
    source->error = got.error();
    // "%s" keeps the error text from being read as a format string.
    archive_set_error(a, EIO, "%s", got.error().text().c_str());
    return -1;
  }
  *out = source->buffer.data();
  return static_cast<la_ssize_t>(*got);
}

util::Error ArchiveError(archive* a, const Source& source) {
  if (source.error) return *source.error;
  const char* text = archive_error_string(a);
  return util::Error(std::string("tar: ") +
                     (text != nullptr ? text : "damaged or truncated archive"));
}

// The content of the current entry.
class EntryReader final : public util::ByteReader {
 public:
  EntryReader(archive* a, const Source& source) : archive_(a), source_(source) {}
  util::Result<std::size_t> Read(std::span<char> out) override {
    const la_ssize_t n = archive_read_data(archive_, out.data(), out.size());
    if (n < 0) return ArchiveError(archive_, source_);
    return static_cast<std::size_t>(n);
  }

 private:
  archive* archive_;
  const Source& source_;
};

}  // namespace

util::Result<std::vector<util::Image>> ReadTar(util::ByteReader& in) {
  const ArchivePtr a(archive_read_new());
  if (!a) return util::Error("tar: out of memory");
  auto source = std::make_unique<Source>();
  source->in = &in;
  // The tar reader takes a stream without a single byte for a damaged archive; here it is a
  // job of no pages.
  auto first = in.Read(source->buffer);
  if (!first) return first.error();
  if (*first == 0) return std::vector<util::Image>{};
  source->preread = *first;
  archive_read_support_format_tar(a.get());
  if (archive_read_open(a.get(), source.get(), nullptr, ReadSource, nullptr) != ARCHIVE_OK) {
    return ArchiveError(a.get(), *source);
  }

  std::vector<util::Image> images;
  std::size_t job_pixels = 0;
  for (;;) {
    archive_entry* entry = nullptr;
    const int rc = archive_read_next_header(a.get(), &entry);
    if (rc == ARCHIVE_EOF) break;
    // Warnings pass; codes below ARCHIVE_WARN, such as ARCHIVE_FATAL, end the read.
    if (rc < ARCHIVE_WARN) return ArchiveError(a.get(), *source);
    // Checked only once a further header is found, so exactly kMaxPagesPerJob pages pass and the
    // next entry fails.
    if (images.size() == kMaxPagesPerJob) {
      return util::Error("print job has more than " + std::to_string(kMaxPagesPerJob) + " pages");
    }
    const std::string page = "page " + std::to_string(images.size() + 1);
    const auto check = [&](const util::ImageHeader& h) -> util::Status {
      if (h.width > kMaxPageWidth) {
        return util::Error(page + " is " + std::to_string(h.width) +
                           " pixels wide; a page may be at most " + std::to_string(kMaxPageWidth));
      }
      if (h.height > kMaxPageHeight) {
        return util::Error(page + " is " + std::to_string(h.height) +
                           " pixels high; a page may be at most " + std::to_string(kMaxPageHeight));
      }
      const std::size_t pixels = std::size_t{h.width} * h.height;
      // Comparing against the room left avoids overflowing the sum, since job_pixels never exceeds
      // kMaxJobPixels. With 4096 x 16383 = 67,104,768 already taken, 4,096 pixels remain, so a 64
      // x 64 page fits and a 65 x 64 page does not.
      if (pixels > kMaxJobPixels - job_pixels) {
        return util::Error("print job is too large: its pages exceed " +
                           std::to_string(kMaxJobPixels) + " pixels in all at " + page);
      }
      return {};
    };
    EntryReader content(a.get(), *source);
    auto image = util::DecodePNG(content, check);
    if (!image) return image.error();
    job_pixels += std::size_t{image->Width()} * image->Height();
    images.push_back(std::move(*image));
  }
  return images;
}

util::Status PrintTar(const Printer& printer, util::ByteReader& archive) {
  auto images = ReadTar(archive);
  if (!images) return images.error();
  return PrintImages(printer, std::move(*images));
}

}  // namespace qv::devices
