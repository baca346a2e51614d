// Remembers every network device detection has built, so the device list survives restarts and
// keeps devices that miss a scan. Kept in memory as an ordered list of entries and stored as one
// JSON object per line; entries are replaced by id or address, never aged out.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "server/devices/device.h"
#include "server/pkg/util/result.h"

namespace qv::devices {

// A wall-clock instant with the UTC offset it was recorded or read in, kept so that a time read
// from the file is written back exactly as it was.
struct cacheTime {
  std::int64_t unixSeconds = kZeroUnixSeconds;
  std::int32_t nanoseconds = 0;
  std::int32_t offsetSeconds = 0;
  std::string zone = "UTC";  // abbreviation; empty when only the offset is known

  // 0001-01-01T00:00:00Z: the time of an entry whose file line has no LastSeen.
  static constexpr std::int64_t kZeroUnixSeconds = -62135596800;

  static cacheTime Now();
  // RFC 3339 with up to nine fraction digits, as the file holds it.
  static Result<cacheTime> ParseRFC3339(std::string_view text);
  // "2024-01-02T03:04:05.5+01:00": fraction without trailing zeros, Z for a zero offset.
  std::string RFC3339() const;
  // "2024-01-02 03:04:05.5 +0100 CET" (the offset again when the zone has no name).
  std::string String() const;

  friend bool operator==(const cacheTime&, const cacheTime&) = default;
};

// "*devices.EpsonPrinter" and the like; empty for a device of any other kind.
std::string_view deviceTypeTag(const Device& device);

struct networkDeviceCacheEntry {
  DevicePtr device;
  std::string Type;
  std::string ID;
  std::string Name;
  std::string IP;
  cacheTime LastSeen;
};

// Receives the file's lines, each in one call.
class byteSink {
 public:
  virtual ~byteSink() = default;
  virtual util::Status Write(std::string_view bytes) = 0;
};

class networkDeviceCache {
 public:
  // Drops every entry with the device's id or address and appends the device, seen now.
  void addDevice(DevicePtr device);
  // Restores an entry exactly as read from the file.
  void appendEntry(networkDeviceCacheEntry entry);

  // One line per entry, in entry order; the first failing write ends it and is returned.
  util::Status write(byteSink& sink) const;
  // Replaces the file at `path` with the cache's lines atomically.
  util::Status writeToFile(const std::string& path) const;

  // The devices ordered by name.
  DeviceList devices() const;
  std::vector<networkDeviceCacheEntry> entries() const;

 private:
  // Guards entries_: adds arrive from up to 200 scan tasks at once.
  mutable std::mutex mu_;
  std::vector<networkDeviceCacheEntry> entries_;
};

using networkDeviceCachePtr = std::shared_ptr<networkDeviceCache>;

// Entries read before a malformed value come back together with the reading error.
struct cacheLoad {
  networkDeviceCachePtr cache;
  std::optional<Error> error;
};

// Reads a stream of JSON objects. Unknown type tags are logged and skipped.
cacheLoad newNetworkDeviceCache(std::string_view content);

// A missing file gives an empty cache; a file that cannot be opened gives
// "failed to load device cache: <reason>"; a failed read or malformed content gives that error
// as it is.
Result<networkDeviceCachePtr> newNetworkDeviceCacheFromFile(const std::string& path);

// Writes a temporary file beside `path` through `fill`, flushes it to disk and renames it over
// `path`, so an interrupted or failed save leaves the old file whole. The new file gets the
// permissions 0666 less the process's umask. Errors of `fill` are returned unchanged.
util::Status replaceFileAtomically(const std::string& path,
                                   const std::function<util::Status(byteSink&)>& fill);

}  // namespace qv::devices
