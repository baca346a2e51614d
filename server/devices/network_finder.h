// The finder for devices on the shop's network. Each search reloads the cache file, takes a
// fresh ARP snapshot, scans the local /24 blocks, adds what it recognises to the cache, saves
// the file and lists every cached device, answering or not.
#pragma once

#include <functional>
#include <mutex>
#include <string>

#include "server/devices/finder.h"
#include "server/devices/network_device_cache.h"
#include "server/pkg/ipscan/ipscan.h"

namespace qv::devices {

inline constexpr const char* kNetworkDeviceCacheFile = "./network_devices.cache";

class networkDeviceFinder final : public Finder {
 public:
  explicit networkDeviceFinder(std::string cacheFilePath);

  // Load, snapshot, scan, save, list. Fails only when the scan cannot start; then nothing is
  // saved and the list is empty.
  FindResult Find() override;

  void loadCache();
  void saveCache();
  const std::string& cacheFilePath() const { return cacheFilePath_; }
  networkDeviceCachePtr currentCache() const;

  // Slots the search goes through; tests replace them before the first Find.
  std::function<DevicePtr(const ipscan::IPv4&)> detectDevice;
  std::function<util::Status(const ipscan::ScanCallback&)> scanNetwork;
  std::function<void()> updateMACAddressCache;

 private:
  const std::string cacheFilePath_;
  // Guards cache_, which a successful load replaces; held only to swap or copy the pointer.
  mutable std::mutex mu_;
  networkDeviceCachePtr cache_;
};

// Hands the callback to the bounded scan of every local /24 address.
util::Status scanNetwork(const ipscan::ScanCallback& callback);

// A finder whose cache file is "./network_devices.cache" resolved against the working directory
// now; a working directory that cannot be determined ends the process.
FinderPtr newNetworkDeviceFinder();

// Registers newNetworkDeviceFinder as a finder factory; main calls this before any other finder's
// registration so network devices come first.
void RegisterNetworkDeviceFinder();

}  // namespace qv::devices
