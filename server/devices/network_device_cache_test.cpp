/*
 * Tests the cache's time type, entry replacement, line encoding and decoding, loading and saving
 * files, and concurrent adds. The helpers set TZ for one test and restore it, build probes from an
 * id and a dotted address, and collect sink writes in a string, optionally failing one call. Most
 * checks compare exact strings, so they depend on the writer's member order, escaping and time
 * format.
 */
#include "server/devices/network_device_cache.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "server/devices/lan_devices.h"
#include "server/devices/network_device_detection.h"
#include "server/devices/network_testing.h"
#include "server/devices/printers_epson.h"

namespace qv::devices {
namespace {

using testing::LogCapture;
using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;

// Sets the local zone for one test; zone names in time texts depend on it.
class LocalZone {
 public:
  explicit LocalZone(const char* tz) {
    // The previous TZ is saved, and tzset makes localtime_r see the change. The destructor
    // restores the old value, or unsets TZ if there was none. The setting is process-wide for as
    // long as the object lives.
    if (const char* old = ::getenv("TZ")) saved_ = old;
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  ~LocalZone() {
    if (saved_) {
      ::setenv("TZ", saved_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }

 private:
  std::optional<std::string> saved_;
};

networkDeviceProbe ProbeAt(const std::string& id, const std::string& ip) {
  networkDeviceProbe p;
  p.id = id;
  // The parse result is dereferenced without a check, so this helper is only for valid dotted
  // addresses.
  p.ip = *ipscan::IPv4::Parse(ip);
  return p;
}

class StringSink final : public byteSink {
 public:
  explicit StringSink(int fail_at = -1) : fail_at_(fail_at) {}
  util::Status Write(std::string_view bytes) override {
    // fail_at counts calls from 0. The call with that index fails and appends nothing, and the
    // default -1 never matches.
    if (writes_++ == fail_at_) return util::Error("write /dev/full: no space left on device");
    text += bytes;
    return util::Ok();
  }
  std::string text;

 private:
  int fail_at_;
  int writes_ = 0;
};

TEST(CacheTimeTest, RFC3339RoundTrip) {
  // TZ=UTC makes only a zero offset local. The ".120+00:00" case shows a zero offset written back
  // as Z with trailing zeros trimmed. The ten-digit fraction is cut to nine digits, and -00:30
  // keeps its sign.
  LocalZone utc("UTC");
  const struct {
    const char* text;
    std::int64_t unix_seconds;
    std::int32_t nanos;
    std::int32_t offset;
    const char* written;  // what writing it back gives
  } kCases[] = {
      {"2024-01-02T03:04:05Z", 1704164645, 0, 0, "2024-01-02T03:04:05Z"},
      {"2024-01-02T03:04:05.5+01:00", 1704164645 - 3600, 500000000, 3600,
       "2024-01-02T03:04:05.5+01:00"},
      {"2024-06-30T23:59:59.999999999-07:00", 1719791999 + 7 * 3600, 999999999, -7 * 3600,
       "2024-06-30T23:59:59.999999999-07:00"},
      {"2024-01-02T03:04:05.000000001+05:30", 1704164645 - 19800, 1, 19800,
       "2024-01-02T03:04:05.000000001+05:30"},
      {"2024-01-02T03:04:05.120+00:00", 1704164645, 120000000, 0, "2024-01-02T03:04:05.12Z"},
      {"2024-01-02T03:04:05.1234567899Z", 1704164645, 123456789, 0,
       "2024-01-02T03:04:05.123456789Z"},
      {"0001-01-01T00:00:00Z", cacheTime::kZeroUnixSeconds, 0, 0, "0001-01-01T00:00:00Z"},
      {"2024-02-29T12:00:00-00:30", 1709208000 + 1800, 0, -1800, "2024-02-29T12:00:00-00:30"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    auto t = cacheTime::ParseRFC3339(c.text);
    ASSERT_TRUE(t.has_value()) << t.error().text();
    EXPECT_EQ(t->unixSeconds, c.unix_seconds);
    EXPECT_EQ(t->nanoseconds, c.nanos);
    EXPECT_EQ(t->offsetSeconds, c.offset);
    EXPECT_EQ(t->RFC3339(), c.written);
  }
}

TEST(CacheTimeTest, RejectsWhatIsNotRFC3339) {
  // Each text fails for its own reason: empty text, a missing time, month 13, February 29 in 2023,
  // hour 24, minute 60, second 60, a space separator, no zone, an offset without a colon, a
  // fraction with no digits, offset hour 24, text after Z, a two-digit year, and a one-digit
  // month.
  for (const char* text :
       {"", "2024-01-02", "2024-13-01T00:00:00Z", "2023-02-29T00:00:00Z", "2024-01-02T24:00:00Z",
        "2024-01-02T03:60:00Z", "2024-01-02T03:04:60Z", "2024-01-02 03:04:05Z",
        "2024-01-02T03:04:05", "2024-01-02T03:04:05+0100", "2024-01-02T03:04:05.Z",
        "2024-01-02T03:04:05+24:00", "2024-01-02T03:04:05Zjunk", "24-01-02T03:04:05Z",
        "2024-1-02T03:04:05Z"}) {
    EXPECT_FALSE(cacheTime::ParseRFC3339(text).has_value()) << text;
  }
}

TEST(CacheTimeTest, TextFormShowsOffsetAndZone) {
  // Under TZ=UTC a +02:00 offset is not local, so the zone stays empty and the text form repeats
  // the offset. A default cacheTime is the zero time in UTC.
  LocalZone utc("UTC");
  const struct {
    const char* rfc3339;
    const char* want;
  } kCases[] = {
      {"2024-01-02T03:04:05Z", "2024-01-02 03:04:05 +0000 UTC"},
      {"2024-01-02T03:04:05.123+02:00", "2024-01-02 03:04:05.123 +0200 +0200"},
      {"0001-01-01T00:00:00Z", "0001-01-01 00:00:00 +0000 UTC"},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(cacheTime::ParseRFC3339(c.rfc3339)->String(), c.want) << c.rfc3339;
  }
  EXPECT_EQ(cacheTime{}.String(), "0001-01-01 00:00:00 +0000 UTC");
}

TEST(CacheTimeTest, NowIsLocalTime) {
  {
    // EST5 is a POSIX TZ value meaning a fixed five hours west named EST, with no daylight rule,
    // so the offset is the same on every date.
    LocalZone est("EST5");
    const cacheTime now = cacheTime::Now();
    EXPECT_EQ(now.offsetSeconds, -5 * 3600);
    EXPECT_EQ(now.zone, "EST");
    EXPECT_TRUE(now.RFC3339().ends_with("-05:00")) << now.RFC3339();
  }
  LocalZone utc("UTC");
  EXPECT_TRUE(cacheTime::Now().RFC3339().ends_with("Z"));
}

TEST(NetworkDeviceCacheTest, AddReplacesByIDOrAddress) {
  networkDeviceCache cache;
  cache.addDevice(newEpsonLANPrinter(ProbeAt("id-1", "10.0.0.1")));
  cache.addDevice(newZebraLANPrinter(ProbeAt("id-2", "10.0.0.2")));
  cache.addDevice(newNetworkPAXPaymentTerminal(ProbeAt("id-3", "10.0.0.3")));
  // Same id as the first entry, same address as the second: both go, one comes.
  cache.addDevice(newStarMicroLANPrinter(ProbeAt("id-1", "10.0.0.2"), "TSP143"));
  auto entries = cache.entries();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].ID, "id-3");
  EXPECT_EQ(entries[1].ID, "id-1");
  EXPECT_EQ(entries[1].Type, "*devices.StarMicronicsPrinter");
  EXPECT_EQ(entries[1].Name, "Star Micronics TSP143 (10.0.0.2)");
  EXPECT_EQ(entries[1].IP, "10.0.0.2");

  // Seen again: moves to the end with a fresh time.
  const cacheTime first_seen = entries[0].LastSeen;
  cache.addDevice(newNetworkPAXPaymentTerminal(ProbeAt("id-3", "10.0.0.3")));
  entries = cache.entries();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].ID, "id-1");
  EXPECT_EQ(entries[1].ID, "id-3");
  EXPECT_GE(std::pair(entries[1].LastSeen.unixSeconds, entries[1].LastSeen.nanoseconds),
            std::pair(first_seen.unixSeconds, first_seen.nanoseconds));
}

// Names compare byte by byte. The Star printer, built with an empty model, has a double space in
// its name.
TEST(NetworkDeviceCacheTest, DevicesAreOrderedByName) {
  networkDeviceCache cache;
  cache.addDevice(newZebraLANPrinter(ProbeAt("a", "10.0.0.1")));
  cache.addDevice(newEpsonLANPrinter(ProbeAt("b", "10.0.0.2")));
  cache.addDevice(newNetworkPAXPaymentTerminal(ProbeAt("c", "10.0.0.3")));
  cache.addDevice(newStarMicroLANPrinter(ProbeAt("d", "10.0.0.4"), ""));
  std::vector<std::string> names;
  for (const auto& d : cache.devices()) names.push_back(d->Name());
  EXPECT_EQ(names,
            (std::vector<std::string>{"Epson Printer (10.0.0.2)", "PAX Payment Terminal (10.0.0.3)",
                                      "Star Micronics  (10.0.0.4)", "Zebra Printer (10.0.0.1)"}));
}

TEST(NetworkDeviceCacheTest, LineFormAndEscapes) {
  LocalZone utc("UTC");
  networkDeviceCache cache;
  cache.appendEntry({.device = newEpsonLANPrinter(ProbeAt("x", "10.0.0.1")),
                     .Type = "*devices.EpsonPrinter",
                     .ID = "bad\xff<id>",
                     .Name = "A&B \u2028\"q\"",
                     .IP = "10.0.0.1",
                     .LastSeen = *cacheTime::ParseRFC3339("2024-01-02T03:04:05.5+01:00")});
  cache.appendEntry({.device = newZebraLANPrinter(ProbeAt("y", "10.0.0.2")),
                     .Type = "*devices.ZebraPrinter",
                     .ID = "y",
                     .Name = "Zebra Printer (10.0.0.2)",
                     .IP = "10.0.0.2",
                     .LastSeen = cacheTime{}});
  StringSink sink;
  ASSERT_TRUE(cache.write(sink).has_value());
  EXPECT_EQ(sink.text,
            "{\"Type\":\"*devices.EpsonPrinter\",\"ID\":\"bad\\ufffd\\u003cid\\u003e\","
            "\"Name\":\"A\\u0026B \\u2028\\\"q\\\"\",\"IP\":\"10.0.0.1\","
            "\"LastSeen\":\"2024-01-02T03:04:05.5+01:00\"}\n"
            "{\"Type\":\"*devices.ZebraPrinter\",\"ID\":\"y\",\"Name\":\"Zebra Printer "
            "(10.0.0.2)\",\"IP\":\"10.0.0.2\",\"LastSeen\":\"0001-01-01T00:00:00Z\"}\n");

  const cacheLoad back = newNetworkDeviceCache(sink.text);
  ASSERT_FALSE(back.error) << back.error->text();
  const auto entries = back.cache->entries();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].Name, "A&B \u2028\"q\"");
  EXPECT_EQ(entries[0].ID, "bad\xEF\xBF\xBD<id>");
}

TEST(NetworkDeviceCacheTest, FirstFailingWriteEndsTheWrite) {
  networkDeviceCache cache;
  for (const char* ip : {"10.0.0.1", "10.0.0.2", "10.0.0.3"}) {
    cache.addDevice(newEpsonLANPrinter(ProbeAt(ip, ip)));
  }
  // The sink fails on its second call, so exactly one line is written and the sink's error comes
  // back unchanged.
  StringSink sink(1);
  const util::Status status = cache.write(sink);
  ASSERT_FALSE(status.has_value());
  EXPECT_EQ(status.error().text(), "write /dev/full: no space left on device");
  EXPECT_EQ(std::count(sink.text.begin(), sink.text.end(), '\n'), 1);
}

// Entries stay in add order, so the Star printer is at index 0 and the PAX terminal at 2. Types,
// ids, addresses and times survive the file, and each device is rebuilt as the kind its tag names.
TEST(NetworkDeviceCacheTest, FileRoundTripRebuildsDevices) {
  TempDir dir;
  networkDeviceCache cache;
  cache.addDevice(newStarMicroLANPrinter(ProbeAt("00:11:62:00:00:0a", "10.9.0.10"), "TSP143"));
  cache.addDevice(newZebraLANPrinter(ProbeAt("00:07:4d:00:00:0b", "10.9.0.11")));
  cache.addDevice(newNetworkPAXPaymentTerminal(ProbeAt("10.9.0.13", "10.9.0.13")));
  cache.addDevice(newEpsonLANPrinter(ProbeAt("00:26:ab:00:00:0c", "10.9.0.12")));
  ASSERT_TRUE(cache.writeToFile(dir / "network_devices.cache").has_value());

  auto loaded = newNetworkDeviceCacheFromFile(dir / "network_devices.cache");
  ASSERT_TRUE(loaded.has_value()) << loaded.error().text();
  const auto want = cache.entries();
  const auto got = loaded.value()->entries();
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < got.size(); ++i) {
    SCOPED_TRACE(want[i].Name);
    EXPECT_EQ(got[i].Type, want[i].Type);
    EXPECT_EQ(got[i].ID, want[i].ID);
    EXPECT_EQ(got[i].Name, want[i].Name);
    EXPECT_EQ(got[i].IP, want[i].IP);
    EXPECT_EQ(got[i].LastSeen.unixSeconds, want[i].LastSeen.unixSeconds);
    EXPECT_EQ(got[i].LastSeen.nanoseconds, want[i].LastSeen.nanoseconds);
    EXPECT_EQ(got[i].LastSeen.offsetSeconds, want[i].LastSeen.offsetSeconds);
    EXPECT_EQ(deviceTypeTag(*got[i].device), want[i].Type);
    EXPECT_EQ(got[i].device->ID(), want[i].ID);
    EXPECT_EQ(got[i].device->IP(), want[i].IP);
  }
  // The stored name is kept for the file, but the device is rebuilt without its model.
  EXPECT_EQ(got[0].Name, "Star Micronics TSP143 (10.9.0.10)");
  EXPECT_EQ(got[0].device->Name(), "Star Micronics  (10.9.0.10)");
  EXPECT_EQ(As<StarMicronicsPrinter>(*got[0].device)->printerConn().ip, "10.9.0.10");
  // The terminal's URL is built from the stored address with port 10009; nothing about it is read
  // from the file.
  EXPECT_EQ(As<PAXPaymentTerminal>(*got[2].device)->paxTerminal().URL, "http://10.9.0.13:10009");

  // Written back unchanged.
  ASSERT_TRUE(loaded.value()->writeToFile(dir / "again.cache").has_value());
  EXPECT_EQ(ReadFile(dir / "again.cache"), ReadFile(dir / "network_devices.cache"));
}

// The four cases cover four outcomes. A missing file gives an empty cache. A path under a plain
// file fails to open with "not a directory" behind the load prefix. A directory opens read-only,
// but reading it fails with a "read" error that has no load prefix. A truncated line's parse error
// comes back as it is. None of the cases logs anything.
TEST(NetworkDeviceCacheLoadTest, FileProblems) {
  TempDir dir;
  WriteFile(dir / "plain-file", "x");
  std::filesystem::create_directory(dir / "a-directory");
  const struct {
    const char* name;
    std::string path;
    std::string want_error;  // empty: an empty cache
  } kCases[] = {
      {"missing file is an empty cache", dir / "network_devices.cache", ""},
      {"cannot be opened", dir / "plain-file/network_devices.cache",
       "failed to load device cache: open " + (dir / "plain-file/network_devices.cache") +
           ": not a directory"},
      {"opens but cannot be read", dir / "a-directory",
       "read " + (dir / "a-directory") + ": is a directory"},
      {"truncated third line", "testdata/cache_bad_third_line.jsonl", "unexpected EOF"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    auto loaded = newNetworkDeviceCacheFromFile(c.path);
    if (c.want_error.empty()) {
      ASSERT_TRUE(loaded.has_value()) << loaded.error().text();
      EXPECT_TRUE(loaded.value()->entries().empty());
    } else {
      ASSERT_FALSE(loaded.has_value());
      EXPECT_EQ(loaded.error().text(), c.want_error);
    }
    EXPECT_EQ(log.Text(), "");
  }
}

// This calls the parser directly, which keeps the entries read before an error. An empty LastSeen
// fails with no entries kept. Null or absent members, empty content and white space alone give no
// error.
TEST(NetworkDeviceCacheLoadTest, MalformedContentKeepsEntriesReadBefore) {
  const std::string good =
      R"({"Type":"*devices.EpsonPrinter","ID":"e","Name":"n","IP":"10.0.0.1","LastSeen":"2024-01-02T03:04:05Z"})";
  const struct {
    const char* name;
    std::string content;
    std::size_t want_entries;
    bool want_error;
  } kCases[] = {
      {"truncated third line", ReadFile("testdata/cache_bad_third_line.jsonl"), 2, true},
      {"values need not be on their own lines", good + " " + good + "\n\n  " + good, 3, false},
      {"a value that is no object", good + "\n[1,2]\n" + good, 1, true},
      {"a member of the wrong type", good + "\n{\"Type\":\"*devices.EpsonPrinter\",\"ID\":5}", 1,
       true},
      {"a LastSeen that is not RFC 3339",
       good +
           "\n{\"Type\":\"*devices.EpsonPrinter\",\"IP\":\"10.0.0.2\",\"LastSeen\":\"yesterday\"}",
       1, true},
      {"an empty LastSeen",
       "{\"Type\":\"*devices.EpsonPrinter\",\"IP\":\"10.0.0.2\",\"LastSeen\":\"\"}", 0, true},
      {"null and absent members leave fields empty",
       "{\"Type\":\"*devices.ZebraPrinter\",\"ID\":null,\"IP\":\"10.0.0.2\",\"LastSeen\":null}\n"
       "{\"Type\":\"*devices.ZebraPrinter\",\"IP\":\"10.0.0.3\"}",
       2, false},
      {"empty content", "", 0, false},
      {"white space only", " \n\t\n", 0, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const cacheLoad load = newNetworkDeviceCache(c.content);
    ASSERT_NE(load.cache, nullptr);
    EXPECT_EQ(load.cache->entries().size(), c.want_entries);
    EXPECT_EQ(load.error.has_value(), c.want_error);
  }
  const cacheLoad nulls = newNetworkDeviceCache(
      "{\"Type\":\"*devices.ZebraPrinter\",\"ID\":null,\"IP\":\"10.0.0.2\",\"LastSeen\":null}");
  // A null ID gives an empty string, a null LastSeen the zero time, and the rebuilt device still
  // gets its name from the address.
  ASSERT_EQ(nulls.cache->entries().size(), 1u);
  EXPECT_EQ(nulls.cache->entries()[0].ID, "");
  EXPECT_EQ(nulls.cache->entries()[0].LastSeen, cacheTime{});
  EXPECT_EQ(nulls.cache->entries()[0].device->Name(), "Zebra Printer (10.0.0.2)");
}

TEST(NetworkDeviceCacheLoadTest, UnknownTagIsSkippedWithAWarning) {
  // TZ=UTC makes the +02:00 time of the unknown entry print its offset twice in the warning. The
  // Star entry keeps its stored name and time, while its rebuilt device has no model.
  LocalZone utc("UTC");
  LogCapture log;
  const cacheLoad load = newNetworkDeviceCache(ReadFile("testdata/cache_unknown_tag.jsonl"));
  ASSERT_FALSE(load.error) << load.error->text();
  const auto entries = load.cache->entries();
  ASSERT_EQ(entries.size(), 1u);
  // Keys in other letter cases are taken; the fields stay exactly as read.
  EXPECT_EQ(entries[0].Type, "*devices.StarMicronicsPrinter");
  EXPECT_EQ(entries[0].ID, "02:00:00:00:00:0a");
  EXPECT_EQ(entries[0].Name, "Star Micronics TSP143 (10.9.0.10)");
  EXPECT_EQ(entries[0].LastSeen.RFC3339(), "2024-06-30T23:59:59.999999999-07:00");
  EXPECT_EQ(entries[0].device->Name(), "Star Micronics  (10.9.0.10)");

  const std::string text = log.Text();
  EXPECT_NE(text.find("level=warning"), std::string::npos) << text;
  EXPECT_NE(text.find("Unrecognized device type: {<nil> *devices.CUPSZebraPrinter Zebra_ZPL "
                      "Zebra ZPL Label Printer  2024-01-02 03:04:05.123 +0200 +0200}"),
            std::string::npos)
      << text;
}

TEST(NetworkDeviceCacheLoadTest, AddressThatIsNoIPv4IsSkippedWithAWarning) {
  LogCapture log;
  // "printer.local" fails the IPv4 parse and is skipped. The warning shows the empty Name as two
  // spaces and the absent LastSeen as the zero time in text form.
  const cacheLoad load = newNetworkDeviceCache(
      "{\"Type\":\"*devices.ZebraPrinter\",\"ID\":\"z\",\"IP\":\"printer.local\"}\n"
      "{\"Type\":\"*devices.ZebraPrinter\",\"ID\":\"y\",\"IP\":\"10.0.0.9\"}\n");
  ASSERT_FALSE(load.error);
  ASSERT_EQ(load.cache->entries().size(), 1u);
  EXPECT_EQ(load.cache->entries()[0].ID, "y");
  EXPECT_NE(log.Text().find("Unrecognized device address: {<nil> *devices.ZebraPrinter z  "
                            "printer.local 0001-01-01 00:00:00 +0000 UTC}"),
            std::string::npos)
      << log.Text();
}

TEST(ReplaceFileAtomicallyTest, FailureLeavesTheOldFileWhole) {
  TempDir dir;
  const std::string path = dir / "network_devices.cache";
  WriteFile(path, "old line\n");
  // The fill writes part of a line, then fails. Its error comes back unchanged, the old content
  // stays, and the directory holds only the target, so the temporary file was removed.
  const util::Status status = replaceFileAtomically(path, [](byteSink& sink) -> util::Status {
    if (auto s = sink.Write("{\"Type\":\"half a li"); !s) return s;
    return util::Error("interrupted");
  });
  ASSERT_FALSE(status.has_value());
  EXPECT_EQ(status.error().text(), "interrupted");
  EXPECT_EQ(ReadFile(path), "old line\n");
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
    names.push_back(e.path().filename().string());
  }
  EXPECT_EQ(names, std::vector<std::string>{"network_devices.cache"}) << "temporary file left";
}

// The old file is 0600, but the new one gets 0666 less the umask 027, which is 0640. The old
// file's mode is not carried over.
TEST(ReplaceFileAtomicallyTest, NewFileHasUmaskPermissionsAndContent) {
  TempDir dir;
  const std::string path = dir / "network_devices.cache";
  WriteFile(path, "old\n");
  ::chmod(path.c_str(), 0600);
  const mode_t saved = ::umask(027);
  const util::Status status =
      replaceFileAtomically(path, [](byteSink& sink) { return sink.Write("new\n"); });
  ::umask(saved);
  ASSERT_TRUE(status.has_value()) << status.error().text();
  EXPECT_EQ(ReadFile(path), "new\n");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
}

// The error names the target path, not the temporary name the open was actually tried on.
TEST(ReplaceFileAtomicallyTest, OpenFailureNamesTheTarget) {
  TempDir dir;
  WriteFile(dir / "plain-file", "x");
  networkDeviceCache cache;
  cache.addDevice(newEpsonLANPrinter(ProbeAt("e", "10.0.0.1")));
  const util::Status status = cache.writeToFile(dir / "plain-file/network_devices.cache");
  ASSERT_FALSE(status.has_value());
  EXPECT_EQ(status.error().text(),
            "open " + (dir / "plain-file/network_devices.cache") + ": not a directory");
}

// Eight threads each add 50 distinct addresses and now and then read the sorted list, which gives
// 400 entries when every add lands. The jthreads join when the inner scope ends, before the count
// is taken.
TEST(NetworkDeviceCacheTest, ConcurrentAddsAllLand) {
  networkDeviceCache cache;
  {
    std::vector<std::jthread> tasks;
    for (int t = 0; t < 8; ++t) {
      tasks.emplace_back([&cache, t] {
        for (int i = 0; i < 50; ++i) {
          const std::string ip = "10." + std::to_string(t) + ".0." + std::to_string(i);
          cache.addDevice(newZebraLANPrinter(ProbeAt(ip, ip)));
          if (i % 10 == 0) (void)cache.devices();
        }
      });
    }
  }
  EXPECT_EQ(cache.entries().size(), 400u);
}

}  // namespace
}  // namespace qv::devices
