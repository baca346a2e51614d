/*
 * Tests PrintTar end to end: archives are built in memory with libarchive's ustar writer, pages
 * with util::EncodePNG and the base64 text with OpenSSL's EVP_EncodeBlock, then decoded through
 * util::Base64Decoder into a FakePrinter whose recorded jobs are compared. The cases cover archive
 * order, wrapped base64, empty archives, a missing end marker, exact error texts for damaged
 * input, the size bounds and the printer's own error. Replacement global operator new and delete
 * let one test measure the largest allocation made while decoding.
 */
#include "server/devices/printers_tar.h"

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "server/devices/capabilities.h"
#include "server/devices/printers.h"
#include "server/devices/testing/fake_devices.h"
#include "server/pkg/util/base64.h"
#include "server/pkg/util/image.h"

// The largest single allocation made through operator new while `g_track` is set, to show
// that an oversized image is refused before memory is asked for its pixels.
namespace {
std::atomic<bool> g_track{false};
std::atomic<std::size_t> g_largest{0};
// Raises g_largest to n only when n is larger; a failed compare_exchange_weak reloads seen and the
// loop tests again.
void* Allocate(std::size_t n) {
  if (g_track) {
    std::size_t seen = g_largest.load();
    while (n > seen && !g_largest.compare_exchange_weak(seen, n)) {
    }
  }
  // malloc(0) may return null, so at least one byte is asked for to keep new from throwing.
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
}  // namespace
// Every allocation in the test binary goes through Allocate; each delete form pairs with malloc
// through free, and the sized forms ignore the size.
void* operator new(std::size_t n) { return Allocate(n); }
void* operator new[](std::size_t n) { return Allocate(n); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace qv::devices {
namespace {

using testing::FakePrinter;
using testing::Record;

struct Entry {
  std::string name;
  std::string content;
  // AE_IFDIR makes the directory entry in one failure case.
  unsigned type = AE_IFREG;
};

// A ustar archive, with its end marker unless told otherwise.
std::string Tar(const std::vector<Entry>& entries, bool end_marker = true) {
  std::string out;
  std::unique_ptr<archive, decltype(&archive_write_free)> a(archive_write_new(),
                                                            archive_write_free);
  archive_write_set_format_ustar(a.get());
  // With 1, the last block is not padded out, so the archive ends with its end marker.
  archive_write_set_bytes_in_last_block(a.get(), 1);
  const auto write = [](archive*, void* user, const void* buf, std::size_t n) -> la_ssize_t {
    static_cast<std::string*>(user)->append(static_cast<const char*>(buf), n);
    return static_cast<la_ssize_t>(n);
  };
  EXPECT_EQ(archive_write_open(a.get(), &out, nullptr, write, nullptr), ARCHIVE_OK);
  std::size_t data_end = 0;
  for (const Entry& e : entries) {
    std::unique_ptr<archive_entry, decltype(&archive_entry_free)> entry(archive_entry_new(),
                                                                        archive_entry_free);
    archive_entry_set_pathname(entry.get(), e.name.c_str());
    archive_entry_set_filetype(entry.get(), e.type);
    archive_entry_set_perm(entry.get(), 0644);
    archive_entry_set_size(entry.get(), static_cast<la_int64_t>(e.content.size()));
    EXPECT_EQ(archive_write_header(a.get(), entry.get()), ARCHIVE_OK);
    if (!e.content.empty()) {
      EXPECT_EQ(archive_write_data(a.get(), e.content.data(), e.content.size()),
                static_cast<la_ssize_t>(e.content.size()));
    }
    // Each entry takes a 512-byte header plus its content rounded up to 512, so a 70-byte page
    // adds 512 + 512 = 1024; cutting at the sum drops only the end marker.
    data_end += 512 + (e.content.size() + 511) / 512 * 512;
  }
  EXPECT_EQ(archive_write_close(a.get()), ARCHIVE_OK);
  if (!end_marker) out.resize(data_end);
  return out;
}

std::string Base64(std::string_view data) {
  // Four characters for each started group of three bytes, plus one for the NUL that
  // EVP_EncodeBlock writes; the returned count excludes it, so 5 bytes need 9 and keep 8.
  std::string out(4 * ((data.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(data.data()),
                                static_cast<int>(data.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

std::string Png(std::uint32_t width, std::uint32_t height, std::uint8_t gray = 0) {
  // A uniform gray image, so every pixel carries the gray value and pages can be told apart.
  std::vector<std::uint8_t> pixels(std::size_t{width} * height, gray);
  auto png = util::EncodePNG(util::Image(width, height, util::PixelFormat::kGray8, pixels));
  EXPECT_TRUE(png) << png.error().text();
  return *png;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  EXPECT_TRUE(in) << path;
  return {std::istreambuf_iterator<char>(in), {}};
}

// PrintTar over the base64 text of a request body, as the print route calls it.
util::Status PrintBody(const Printer& printer, std::string_view body) {
  util::Base64Decoder archive(body);
  return PrintTar(printer, archive);
}

std::vector<std::uint32_t> Widths(const PrintJob& job) {
  std::vector<std::uint32_t> widths;
  for (const util::Image* image : job.Images()) widths.push_back(image->Width());
  return widths;
}

TEST(PrintTarTest, PagesKeepArchiveOrder) {
  const FakePrinter printer(Record("p", "Printer"));
  // The names sort differently from the archive order, and the pages follow the archive.
  const std::string body =
      Base64(Tar({{"c.png", Png(3, 1, 30)}, {"a.png", Png(1, 1, 10)}, {"b.png", Png(2, 1, 20)}}));
  ASSERT_TRUE(PrintBody(printer, body));
  const auto jobs = printer.Jobs();
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_EQ(Widths(jobs[0]), (std::vector<std::uint32_t>{3, 1, 2}));
  // At gives an opaque RGBA colour; gray 30 reads back as 30,30,30 with full alpha, tying each
  // page to its own entry.
  EXPECT_EQ(jobs[0].Pages[0].Image.At(2, 0), (util::Color{30, 30, 30, 255}));
  EXPECT_EQ(jobs[0].Pages[2].Image.At(1, 0), (util::Color{20, 20, 20, 255}));
}

TEST(PrintTarTest, WrappedBase64PrintsLikeOneLine) {
  const std::string one_line = Base64(Tar({{"a.png", Png(5, 4, 99)}, {"b.png", Png(7, 2, 1)}}));
  std::string wrapped;
  // Lines of 76 characters ending in CRLF; the decoder must skip the line breaks for both printers
  // to get the same pixels.
  for (std::size_t i = 0; i < one_line.size(); i += 76) {
    wrapped += one_line.substr(i, 76) + "\r\n";
  }
  const FakePrinter a(Record("a", "A")), b(Record("b", "B"));
  ASSERT_TRUE(PrintBody(a, one_line));
  ASSERT_TRUE(PrintBody(b, wrapped));
  const auto ja = a.Jobs(), jb = b.Jobs();
  ASSERT_EQ(ja.size(), 1u);
  ASSERT_EQ(jb.size(), 1u);
  ASSERT_EQ(ja[0].Pages.size(), 2u);
  ASSERT_EQ(jb[0].Pages.size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    const auto pa = ja[0].Pages[i].Image.Pixels(), pb = jb[0].Pages[i].Image.Pixels();
    EXPECT_TRUE(std::equal(pa.begin(), pa.end(), pb.begin(), pb.end()));
  }
}

TEST(PrintTarTest, NothingOrOnlyAnEndMarkerIsAJobOfNoPages) {
  for (const std::string& body :
       {std::string(), Base64(Tar({})), Base64(std::string(1024, '\0'))}) {
    SCOPED_TRACE(body.size());
    const FakePrinter printer(Record("p", "Printer"));
    ASSERT_TRUE(PrintBody(printer, body));
    const auto jobs = printer.Jobs();
    ASSERT_EQ(jobs.size(), 1u);
    EXPECT_TRUE(jobs[0].Pages.empty());
  }
}

TEST(PrintTarTest, ArchiveMayEndWithoutItsEndMarker) {
  const FakePrinter printer(Record("p", "Printer"));
  ASSERT_TRUE(PrintBody(printer, Base64(Tar({{"a.png", Png(2, 2)}, {"b.png", Png(3, 3)}},
                                            /*end_marker=*/false))));
  ASSERT_EQ(printer.Jobs().size(), 1u);
  EXPECT_EQ(Widths(printer.Jobs()[0]), (std::vector<std::uint32_t>{2, 3}));
}

// Every case fails the whole request before the printer is asked for anything.
TEST(PrintTarTest, DamagedOrForeignInputPrintsNothing) {
  const std::string good = Png(4, 4, 7);
  std::string damaged_png = Png(64, 64, 200);
  damaged_png[damaged_png.size() - 20] ^= 0x10;  // inside the image data

  const std::string tar = Tar({{"a.png", good}, {"b.png", Png(40, 40, 1)}});
  std::string bad_checksum = tar;
  // The second header starts after the first header and the first page rounded up to 512; its
  // checksum field sits 148 bytes in, per the ustar layout.
  bad_checksum[512 + (good.size() + 511) / 512 * 512 + 148] ^= 0x01;  // second header's checksum

  std::string star_late = Base64(tar);
  // '*' is outside the base64 alphabet, and the error names its zero-based position.
  star_late[star_late.size() - 700] = '*';  // lands in the second entry's image data
  const std::string b64 = Base64(tar);

  // Positions count from zero, so the star as fifth character is byte 4. For the cut case, 183 * 4
  // + 3 = 735 characters are 183 whole groups, decoding to 549 bytes (the 512-byte header and 37
  // bytes of the first page), plus three characters of a group the input ends inside, reported at
  // byte 735.
  const struct {
    std::string_view name;
    std::string body;
    std::string want;  // exact, or a prefix when it ends in "..."
  } kCases[] = {
      {"jpeg third",
       Base64(Tar({{"1.png", good}, {"2.png", good}, {"3.jpg", "\xFF\xD8\xFF\xE0\x00\x10JFIF"}})),
       "image: unknown format"},
      {"directory beside pages",
       Base64(Tar({{"1.png", good}, {"dir/", "", AE_IFDIR}, {"2.png", good}})),
       "image: unknown format"},
      {"empty file", Base64(Tar({{"1.png", good}, {"2.png", ""}})), "image: unknown format"},
      {"star in the first header", "dGFy*" + b64.substr(5),
       "base64: illegal byte 0x2a at input byte 4"},
      {"star inside a later page", star_late,
       "base64: illegal byte 0x2a at input byte " + std::to_string(star_late.size() - 700)},
      {"base64 cut inside a group", b64.substr(0, 183 * 4 + 3),  // inside the first page
       "base64: input ends inside a group of four characters at input byte 735"},
      {"tar cut inside page data", Base64(tar.substr(0, 512 + 1024 + 512 + 100)), "tar: ..."},
      {"tar cut inside a header", Base64(tar.substr(0, 1024 + 100)), "tar: ..."},
      {"bad header checksum", Base64(bad_checksum), "tar: ..."},
      {"damaged png", Base64(Tar({{"1.png", good}, {"2.png", damaged_png}})), "png: ..."},
      {"png cut short", Base64(Tar({{"1.png", good.substr(0, good.size() - 30)}})),
       "png: unexpected end of data"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const FakePrinter printer(Record("p", "Printer"));
    const auto status = PrintBody(printer, c.body);
    ASSERT_FALSE(status);
    // A want ending in "..." is compared as a prefix only; the rest of the library text is not
    // fixed here.
    if (c.want.ends_with("...")) {
      EXPECT_TRUE(status.error().text().starts_with(c.want.substr(0, c.want.size() - 3)))
          << status.error().text();
    } else {
      EXPECT_EQ(status.error().text(), c.want);
    }
    // No job at all, because every page is decoded before PrintImages is called.
    EXPECT_TRUE(printer.Jobs().empty());
  }
}

TEST(PrintTarTest, BoundsAreRefusedBeforePrinting) {
  // The 1001st header is what fails, after 1000 pages have decoded.
  std::vector<Entry> too_many(kMaxPagesPerJob + 1, Entry{"p.png", Png(1, 1)});
  // The pixel case: 4096 x 16383 = 67,104,768 leaves 67,108,864 - 67,104,768 = 4,096 pixels, and
  // 65 x 64 = 4,160 is over by 64; the 64 x 64 page below fits exactly.
  const struct {
    std::string_view name;
    std::vector<Entry> entries;
    std::string want;
  } kCases[] = {
      {"too wide",
       {{"1.png", Png(1, 1)}, {"2.png", Png(kMaxPageWidth + 1, 1)}},
       "page 2 is 4097 pixels wide; a page may be at most 4096"},
      {"too high",
       {{"1.png", Png(1, kMaxPageHeight + 1)}},
       "page 1 is 100001 pixels high; a page may be at most 100000"},
      {"too many pages", too_many, "print job has more than 1000 pages"},
      {"too many pixels together",
       {{"1.png", Png(kMaxPageWidth, 16383)}, {"2.png", Png(65, 64)}},
       "print job is too large: its pages exceed 67108864 pixels in all at page 2"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const FakePrinter printer(Record("p", "Printer"));
    const auto status = PrintBody(printer, Base64(Tar(c.entries)));
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().text(), c.want);
    EXPECT_TRUE(printer.Jobs().empty());
  }

  // Exactly at the bounds is fine.
  const FakePrinter printer(Record("p", "Printer"));
  EXPECT_TRUE(PrintBody(
      printer, Base64(Tar({{"1.png", Png(kMaxPageWidth, 16383)}, {"2.png", Png(64, 64)}}))));
}

// The test files' PNG headers declare the sizes in the expected messages; 4096 x 100000 passes
// both page bounds but is 409,600,000 pixels. The largest allocation staying under 1 MiB shows the
// check ran on the header, before any pixel buffer.
TEST(PrintTarTest, OversizedHeadersAreRefusedWithoutAllocatingThePixels) {
  const struct {
    std::string file, want;
  } kBombs[] = {
      {"testdata/bomb_100000x100000.png",
       "page 2 is 100000 pixels wide; a page may be at most 4096"},
      {"testdata/bomb_4096x100000.png",
       "print job is too large: its pages exceed 67108864 pixels in all at page 2"},
  };
  for (const auto& c : kBombs) {
    SCOPED_TRACE(c.file);
    const std::string body = Base64(Tar({{"1.png", Png(8, 8)}, {"2.png", ReadFile(c.file)}}));
    const FakePrinter printer(Record("p", "Printer"));
    // Tracking covers only the PrintBody call, so building the body does not count.
    g_largest = 0;
    g_track = true;
    const auto status = PrintBody(printer, body);
    g_track = false;
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().text(), c.want);
    EXPECT_LT(g_largest.load(), std::size_t{1} << 20);
    EXPECT_TRUE(printer.Jobs().empty());
  }
}

TEST(PrintTarTest, PrinterErrorComesBackUnchanged) {
  // The fake printer is set to fail; the job still reaches it, and its error text is returned
  // unwrapped.
  const FakePrinter printer(Record("p", "Printer"), util::Error("dial tcp 10.0.0.7:9100: refused"));
  const auto status = PrintBody(printer, Base64(Tar({{"a.png", Png(2, 2)}})));
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().text(), "dial tcp 10.0.0.7:9100: refused");
  EXPECT_EQ(printer.Jobs().size(), 1u);
}

}  // namespace
}  // namespace qv::devices
