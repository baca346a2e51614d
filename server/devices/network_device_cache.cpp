/*
 * Stores network devices in memory and in a file of one JSON object per line, and converts
 * LastSeen times between their in-memory form and RFC 3339 text. addDevice replaces entries by id
 * or address under the cache's mutex. write encodes each entry with encodeLine into a byteSink,
 * and writeToFile passes that through replaceFileAtomically, which fills a temporary file and
 * renames it over the target. Loading reads the whole file, then newNetworkDeviceCache parses the
 * objects one after another. It checks each type tag and IPv4 address and rebuilds the device from
 * a probe that holds only the id and address.
 */
#include "server/devices/network_device_cache.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <ctime>
#include <utility>

#include "server/devices/lan_devices.h"
#include "server/devices/network_device_detection.h"
#include "server/devices/network_device_probe.h"
#include "server/devices/printers_epson.h"
#include "server/pkg/ipscan/ipscan.h"
#include "server/pkg/json/reader.h"
#include "server/pkg/json/writer.h"
#include "server/pkg/log/log.h"
#include "server/pkg/netdial/netdial.h"
#include "server/pkg/util/try_close.h"

namespace qv::devices {
namespace {

// These tags are the Type strings kept in the file. deviceTypeTag writes them, and isKnownTag and
// rebuild read them, so changing one stops files already written from loading that kind.
constexpr std::string_view kTagEpson = "*devices.EpsonPrinter";
constexpr std::string_view kTagZebra = "*devices.ZebraPrinter";
constexpr std::string_view kTagPAX = "*devices.PAXPaymentTerminal";
constexpr std::string_view kTagStar = "*devices.StarMicronicsPrinter";

constexpr std::int64_t kSecondsPerDay = 86400;

// Civil fields of a time in its own offset.
struct civilTime {
  int year;
  unsigned month, day;
  int hour, minute, second;
};

civilTime toCivil(std::int64_t unix_seconds, std::int32_t offset) {
  using namespace std::chrono;
  // The offset is added first so that days and clock fields come out in the time's own offset.
  const std::int64_t local = unix_seconds + offset;
  std::int64_t days = local / kSecondsPerDay;
  std::int64_t rest = local % kSecondsPerDay;
  // C++ division truncates toward zero, so this floors by hand. For local = -1, days 0 and rest -1
  // become days -1 and rest 86399, which is 23:59:59 of the previous day.
  if (rest < 0) {
    rest += kSecondsPerDay;
    --days;
  }
  const year_month_day ymd{sys_days{std::chrono::days{days}}};
  return civilTime{static_cast<int>(ymd.year()),     static_cast<unsigned>(ymd.month()),
                   static_cast<unsigned>(ymd.day()), static_cast<int>(rest / 3600),
                   static_cast<int>(rest / 60 % 60), static_cast<int>(rest % 60)};
}

void appendDigits(std::string& out, std::int64_t value, int width) {
  // The magnitude is padded to width and any minus sign goes before the padding, so -5 at width 2
  // gives "-05".
  std::string digits = std::to_string(value < 0 ? -value : value);
  if (value < 0) out.push_back('-');
  if (static_cast<int>(digits.size()) < width) {
    out.append(static_cast<std::size_t>(width) - digits.size(), '0');
  }
  out += digits;
}

// ".5" for half a second; nothing for a whole second.
void appendFraction(std::string& out, std::int32_t nanoseconds) {
  if (nanoseconds == 0) return;
  std::string digits;
  // The value is padded to nine digits, then trailing zeros are dropped. For example, 120000000
  // becomes "12" and is written ".12". The zero check above ensures a nonzero digit stops the
  // loop.
  appendDigits(digits, nanoseconds, 9);
  while (digits.back() == '0') digits.pop_back();
  out.push_back('.');
  out += digits;
}

void appendOffset(std::string& out, std::int32_t offset, bool colon) {
  out.push_back(offset < 0 ? '-' : '+');
  // Works on the magnitude in whole minutes, so leftover seconds of an offset are dropped. For
  // example, -1800 gives "-00:30" with the colon and "-0030" without.
  const std::int32_t minutes = (offset < 0 ? -offset : offset) / 60;
  appendDigits(out, minutes / 60, 2);
  if (colon) out.push_back(':');
  appendDigits(out, minutes % 60, 2);
}

// The local zone's offset and abbreviation at an instant.
std::pair<std::int32_t, std::string> localZoneAt(std::int64_t unix_seconds) {
  const std::time_t t = static_cast<std::time_t>(unix_seconds);
  std::tm tm{};
  // localtime_r follows the TZ setting. If it fails, the time is treated as UTC with offset 0.
  if (localtime_r(&t, &tm) == nullptr) return {0, "UTC"};
  return {static_cast<std::int32_t>(tm.tm_gmtoff), tm.tm_zone != nullptr ? tm.tm_zone : ""};
}

// Requires exactly count ASCII digits starting at pos. It is false when the text is too short or
// any character is not a digit, so "2024-1-02" fails at "1-".
bool parseDigits(std::string_view text, std::size_t pos, std::size_t count, int& out) {
  if (pos + count > text.size()) return false;
  out = 0;
  for (std::size_t i = pos; i < pos + count; ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    out = out * 10 + (text[i] - '0');
  }
  return true;
}

Error timeParseError(std::string_view text, std::string_view reason) {
  return Error("parsing time \"" + std::string(text) + "\" as RFC 3339: " + std::string(reason));
}

bool isKnownTag(std::string_view tag) {
  return tag == kTagEpson || tag == kTagZebra || tag == kTagPAX || tag == kTagStar;
}

// The probe carries only the id and address, so a rebuilt device loses anything else. A Star
// printer gets an empty model, and its name then has a double space. An unknown tag gives nullptr,
// but the loader checks isKnownTag first.
DevicePtr rebuild(std::string_view tag, const networkDeviceProbe& probe) {
  if (tag == kTagEpson) return newEpsonLANPrinter(probe);
  if (tag == kTagZebra) return newZebraLANPrinter(probe);
  if (tag == kTagPAX) return newNetworkPAXPaymentTerminal(probe);
  if (tag == kTagStar) return newStarMicroLANPrinter(probe, "");
  return nullptr;
}

// The entry's fields as the warning shows them; the device slot is always empty there.
std::string entryText(const networkDeviceCacheEntry& e) {
  // Type, ID, Name, IP and the text form of LastSeen, separated by spaces after "<nil>". An empty
  // field leaves two spaces in a row.
  return "{<nil> " + e.Type + " " + e.ID + " " + e.Name + " " + e.IP + " " + e.LastSeen.String() +
         "}";
}

// The members always come in this fixed order, with LastSeen in RFC 3339 form and a newline after
// the object. json::AppendString does the escaping.
std::string encodeLine(const networkDeviceCacheEntry& e) {
  std::string line = "{\"Type\":";
  json::AppendString(line, e.Type);
  line += ",\"ID\":";
  json::AppendString(line, e.ID);
  line += ",\"Name\":";
  json::AppendString(line, e.Name);
  line += ",\"IP\":";
  json::AppendString(line, e.IP);
  line += ",\"LastSeen\":";
  json::AppendString(line, e.LastSeen.RFC3339());
  line += "}\n";
  return line;
}

class fdSink final : public byteSink {
 public:
  fdSink(int fd, std::string name) : fd_(fd), name_(std::move(name)) {}
  util::Status Write(std::string_view bytes) override {
    // write may accept fewer bytes than asked, so the loop keeps going until all are written, and
    // it retries on EINTR. The error names the target path given at construction, not the
    // temporary file.
    while (!bytes.empty()) {
      const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return Error("write " + name_ + ": " + netdial::ErrnoText(errno));
      }
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return util::Ok();
  }

 private:
  int fd_;
  std::string name_;
};

// Together with the process id, this gives each temporary name a fresh suffix. The atomic
// increment keeps concurrent saves from picking the same number.
std::atomic<unsigned> temp_counter{0};

}  // namespace

cacheTime cacheTime::Now() {
  timespec ts{};
  // The wall clock, with the local offset and zone name at that second. Under TZ=EST5 this gives
  // offset -18000 and zone "EST".
  clock_gettime(CLOCK_REALTIME, &ts);
  auto [offset, zone] = localZoneAt(ts.tv_sec);
  return cacheTime{.unixSeconds = ts.tv_sec,
                   .nanoseconds = static_cast<std::int32_t>(ts.tv_nsec),
                   .offsetSeconds = offset,
                   .zone = std::move(zone)};
}

Result<cacheTime> cacheTime::ParseRFC3339(std::string_view text) {
  // 2006-01-02T15:04:05[.fraction](Z|+hh:mm|-hh:mm)
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  // Fields sit at fixed positions: a four-digit year at 0 and separators at 4, 7, 10, 13 and 16.
  // The shortest valid text ends with Z at index 19, hence the check for at least 20 characters.
  if (text.size() < 20 || !parseDigits(text, 0, 4, year) || text[4] != '-' ||
      !parseDigits(text, 5, 2, month) || text[7] != '-' || !parseDigits(text, 8, 2, day) ||
      text[10] != 'T' || !parseDigits(text, 11, 2, hour) || text[13] != ':' ||
      !parseDigits(text, 14, 2, minute) || text[16] != ':' || !parseDigits(text, 17, 2, second)) {
    return timeParseError(text, "malformed date-time");
  }
  using namespace std::chrono;
  const year_month_day ymd{std::chrono::year{year},
                           std::chrono::month{static_cast<unsigned>(month)},
                           std::chrono::day{static_cast<unsigned>(day)}};
  // year_month_day::ok rejects month 13 and February 29 in a non-leap year. Hour 24 and second 60
  // are refused here.
  if (!ymd.ok() || hour > 23 || minute > 59 || second > 59) {
    return timeParseError(text, "field out of range");
  }
  std::size_t pos = 19;
  std::int32_t nanos = 0;
  if (pos < text.size() && text[pos] == '.') {
    ++pos;
    const std::size_t start = pos;
    // Each digit is weighted from 100000000 down, so ".5" gives 500000000. After the ninth digit
    // the scale reaches 0, so further digits are consumed but add nothing: ".1234567899" gives
    // 123456789.
    std::int32_t scale = 100000000;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
      nanos += (text[pos] - '0') * scale;
      scale /= 10;
      ++pos;
    }
    // A dot with no digit after it, as in "05.Z", is refused.
    if (pos == start) return timeParseError(text, "malformed fraction");
  }
  cacheTime t;
  // Whatever follows the seconds and fraction must be exactly "Z" or "±hh:mm". Trailing text, a
  // missing zone and "+0100" all fail.
  const std::string_view zone = text.substr(pos);
  if (zone == "Z") {
    t.offsetSeconds = 0;
  } else {
    int oh = 0, om = 0;
    if (zone.size() != 6 || (zone[0] != '+' && zone[0] != '-') || !parseDigits(zone, 1, 2, oh) ||
        zone[3] != ':' || !parseDigits(zone, 4, 2, om)) {
      return timeParseError(text, "malformed offset");
    }
    if (oh > 23 || om > 59) return timeParseError(text, "offset out of range");
    // The sign comes from the character, so "-00:30" gives -1800 even though the hours are zero.
    t.offsetSeconds = (zone[0] == '-' ? -1 : 1) * (oh * 3600 + om * 60);
  }
  // The fields are first counted as if they were UTC, then the offset is subtracted. For example,
  // "2024-01-02T03:04:05+01:00" gives 1704164645 - 3600.
  const std::int64_t local_seconds =
      static_cast<std::int64_t>(sys_days{ymd}.time_since_epoch().count()) * kSecondsPerDay +
      hour * 3600 + minute * 60 + second;
  t.unixSeconds = local_seconds - t.offsetSeconds;
  t.nanoseconds = nanos;
  // Only a literal Z is named "UTC". "+00:00" goes through the local-zone check like any other
  // offset.
  if (zone == "Z") {
    t.zone = "UTC";
  } else {
    // An offset that is the local zone's at that instant reads as local time, with its name.
    auto [local_offset, local_zone] = localZoneAt(t.unixSeconds);
    t.zone = local_offset == t.offsetSeconds ? local_zone : "";
  }
  return t;
}

namespace {

// Date, separator, clock time and the trimmed fraction: shared by the file form and the text form.
void appendDateTime(std::string& out, const civilTime& c, char separator,
                    std::int32_t nanoseconds) {
  appendDigits(out, c.year, 4);
  out.push_back('-');
  appendDigits(out, c.month, 2);
  out.push_back('-');
  appendDigits(out, c.day, 2);
  out.push_back(separator);
  appendDigits(out, c.hour, 2);
  out.push_back(':');
  appendDigits(out, c.minute, 2);
  out.push_back(':');
  appendDigits(out, c.second, 2);
  appendFraction(out, nanoseconds);
}

}  // namespace

std::string cacheTime::RFC3339() const {
  // RFC3339 prints any zero offset as Z, so a time read as "+00:00" is written back as "Z".
  const civilTime c = toCivil(unixSeconds, offsetSeconds);
  std::string out;
  appendDateTime(out, c, 'T', nanoseconds);
  if (offsetSeconds == 0) {
    out.push_back('Z');
  } else {
    appendOffset(out, offsetSeconds, true);
  }
  return out;
}

std::string cacheTime::String() const {
  const civilTime c = toCivil(unixSeconds, offsetSeconds);
  std::string out;
  appendDateTime(out, c, ' ', nanoseconds);
  out.push_back(' ');
  // With an empty zone the offset is printed twice, as in "03:04:05.123 +0200 +0200". The warnings
  // of the loader use this form.
  appendOffset(out, offsetSeconds, false);
  out.push_back(' ');
  if (zone.empty()) {
    appendOffset(out, offsetSeconds, false);
  } else {
    out += zone;
  }
  return out;
}

std::string_view deviceTypeTag(const Device& device) {
  // The kinds are tested in this order. A device of any other kind gets an empty tag, which
  // addDevice still stores, but loading would skip such a line as an unknown type.
  if (As<EpsonPrinter>(device)) return kTagEpson;
  if (As<ZebraPrinter>(device)) return kTagZebra;
  if (As<PAXPaymentTerminal>(device)) return kTagPAX;
  if (As<StarMicronicsPrinter>(device)) return kTagStar;
  return {};
}

void networkDeviceCache::addDevice(DevicePtr device) {
  // LastSeen is taken before the lock, and the fields are copied from the device before the
  // pointer is moved into the entry.
  networkDeviceCacheEntry entry{.device = nullptr,
                                .Type = std::string(deviceTypeTag(*device)),
                                .ID = device->ID(),
                                .Name = device->Name(),
                                .IP = device->IP(),
                                .LastSeen = cacheTime::Now()};
  entry.device = std::move(device);
  std::lock_guard lock(mu_);
  // The vector is rebuilt, keeping only entries that match neither the id nor the address, and the
  // new entry goes last. A device seen again therefore moves to the end, and one add can remove
  // two entries, for example one sharing its id and another sharing its address.
  std::vector<networkDeviceCacheEntry> kept;
  kept.reserve(entries_.size() + 1);
  for (networkDeviceCacheEntry& e : entries_) {
    if (e.ID != entry.ID && e.IP != entry.IP) kept.push_back(std::move(e));
  }
  kept.push_back(std::move(entry));
  entries_ = std::move(kept);
}

void networkDeviceCache::appendEntry(networkDeviceCacheEntry entry) {
  std::lock_guard lock(mu_);
  // No replacement happens here, so duplicate lines in a file all stay.
  entries_.push_back(std::move(entry));
}

util::Status networkDeviceCache::write(byteSink& sink) const {
  // The lock is held across every sink write, so adds wait until a save has finished.
  std::lock_guard lock(mu_);
  for (const networkDeviceCacheEntry& e : entries_) {
    if (auto status = sink.Write(encodeLine(e)); !status) return status;
  }
  return util::Ok();
}

util::Status networkDeviceCache::writeToFile(const std::string& path) const {
  return replaceFileAtomically(path, [this](byteSink& sink) { return write(sink); });
}

DeviceList networkDeviceCache::devices() const {
  DeviceList out;
  {
    // Only the pointer copy happens under the lock; the sort runs after it is released.
    std::lock_guard lock(mu_);
    out.reserve(entries_.size());
    for (const networkDeviceCacheEntry& e : entries_) out.push_back(e.device);
  }
  SortByName(out);
  return out;
}

std::vector<networkDeviceCacheEntry> networkDeviceCache::entries() const {
  std::lock_guard lock(mu_);
  return entries_;
}

cacheLoad newNetworkDeviceCache(std::string_view content) {
  // Marks a LastSeen that the object leaves out or sets to null: the zero time, not an error.
  static constexpr std::string_view kUnset = "\x01unset";
  cacheLoad load{std::make_shared<networkDeviceCache>(), std::nullopt};
  std::size_t pos = 0;
  for (;;) {
    networkDeviceCacheEntry entry;
    std::string last_seen(kUnset);
    const json::Field fields[] = {{"Type", &entry.Type},
                                  {"ID", &entry.ID},
                                  {"Name", &entry.Name},
                                  {"IP", &entry.IP},
                                  {"LastSeen", &last_seen}};
    // ReadObject reads one object from the rest of the content and returns the bytes it consumed,
    // so objects need not sit on their own lines. Reaching the end reports kEndOfFile, which ends
    // the loop without an error. Any other failure returns the entries read so far together with
    // that error.
    auto consumed = json::ReadObject(content.substr(pos), "networkDeviceCacheEntry", fields);
    if (!consumed) {
      if (consumed.error().kind() != util::ErrorKind::kEndOfFile) load.error = consumed.error();
      return load;
    }
    pos += consumed.value();
    if (last_seen != kUnset) {
      auto t = cacheTime::ParseRFC3339(last_seen);
      if (!t) {
        load.error = t.error();
        return load;
      }
      entry.LastSeen = std::move(t).value();
    }
    // Unknown tags and addresses that are not IPv4 are logged and skipped rather than failing the
    // load, so the rest of the file still loads.
    if (!isKnownTag(entry.Type)) {
      log::Warning("Unrecognized device type: ", entryText(entry));
      continue;
    }
    const auto ip = ipscan::IPv4::Parse(entry.IP);
    if (!ip) {
      // The writer only ever stores dotted IPv4 addresses; anything else cannot be reached.
      log::Warning("Unrecognized device address: ", entryText(entry));
      continue;
    }
    networkDeviceProbe probe;
    probe.id = entry.ID;
    probe.ip = *ip;
    // The device is rebuilt from the id and parsed address only. The stored Name stays in the
    // entry, so the file is written back unchanged.
    entry.device = rebuild(entry.Type, probe);
    load.cache->appendEntry(std::move(entry));
  }
}

Result<networkDeviceCachePtr> newNetworkDeviceCacheFromFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // A missing file is not an error: it gives a new, empty cache.
    if (errno == ENOENT) return std::make_shared<networkDeviceCache>();
    return Error("failed to load device cache: open " + path + ": " + netdial::ErrnoText(errno));
  }
  std::string content;
  char chunk[16384];
  for (;;) {
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n > 0) {
      content.append(chunk, static_cast<std::size_t>(n));
    } else if (n == 0) {
      break;
    } else if (errno != EINTR) {
      // errno is saved before TryClose, which could overwrite it.
      const int err = errno;
      util::TryClose(fd);
      return Error("read " + path + ": " + netdial::ErrnoText(err));
    }
  }
  util::TryClose(fd);
  cacheLoad load = newNetworkDeviceCache(content);
  // Entries read before a malformed value are dropped here: only the error is returned.
  if (load.error) return *load.error;
  return load.cache;
}

util::Status replaceFileAtomically(const std::string& path,
                                   const std::function<util::Status(byteSink&)>& fill) {
  // dir keeps its trailing slash for building the temporary name. Without a slash the name gets no
  // prefix and "." is the directory that is synced.
  const auto slash = path.rfind('/');
  const std::string dir = slash == std::string::npos ? "." : path.substr(0, slash + 1);
  const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);

  std::string temp;
  int fd = -1;
  // O_EXCL refuses an existing name with EEXIST, and the loop then tries the next counter value,
  // up to 100 times. Any other open error returns at once, naming the target path. For "/d/cache"
  // with pid 42 and counter 3, the temporary file is "/d/.cache.tmp-42-3".
  for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
    temp = (slash == std::string::npos ? std::string() : dir) + "." + base + ".tmp-" +
           std::to_string(::getpid()) + "-" + std::to_string(temp_counter++);
    // 0666 here lets the umask decide, as for any file the process creates.
    fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0 && errno != EEXIST) {
      return Error("open " + path + ": " + netdial::ErrnoText(errno));
    }
  }
  if (fd < 0) return Error("open " + path + ": " + netdial::ErrnoText(EEXIST));

  // abandon closes the descriptor and removes the temporary file, so a failed save leaves only the
  // old file.
  const auto abandon = [&](Error error) {
    util::TryClose(fd);
    ::unlink(temp.c_str());
    return error;
  };
  fdSink sink(fd, path);
  if (auto status = fill(sink); !status) return abandon(status.error());
  // The data is flushed before the rename, so after a crash the name does not point at a file
  // whose data never reached the disk.
  if (::fsync(fd) != 0) return abandon(Error("sync " + path + ": " + netdial::ErrnoText(errno)));
  if (::close(fd) != 0) {
    // fd is cleared so that abandon does not close it a second time.
    fd = -1;
    return abandon(Error("close " + path + ": " + netdial::ErrnoText(errno)));
  }
  fd = -1;
  // Both names are in the same directory, so rename replaces the target in one step.
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    return abandon(Error("rename " + path + ": " + netdial::ErrnoText(errno)));
  }
  // The rename itself reaches the disk with the directory.
  int dir_fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // If the directory cannot be opened or synced, the save still succeeds, because the file has
  // already been replaced.
  if (dir_fd >= 0) {
    ::fsync(dir_fd);
    util::TryClose(dir_fd);
  }
  return util::Ok();
}

}  // namespace qv::devices
