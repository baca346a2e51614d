/*
 * Runs a network search over a shared device cache that is backed by a file. The cache pointer
 * sits behind a mutex held only to copy or swap it; Find loads the file, refreshes the ARP
 * snapshot, scans, lets detectDevice turn each address into a device to add, then saves and lists.
 * The three slots start out as the real detection, scan and ARP update.
 */
#include "server/devices/network_finder.h"

#include <unistd.h>

#include <cerrno>
#include <climits>
#include <memory>
#include <utility>

#include "server/devices/network_device_detection.h"
#include "server/pkg/log/log.h"
#include "server/pkg/macaddr/macaddr.h"
#include "server/pkg/netdial/netdial.h"

namespace qv::devices {

util::Status scanNetwork(const ipscan::ScanCallback& callback) {
  return ipscan::ScanConcurrent(callback);
}

networkDeviceFinder::networkDeviceFinder(std::string cacheFilePath)
    : detectDevice([](const ipscan::IPv4& ip) { return detectNetworkDevice(ip); }),
      scanNetwork(devices::scanNetwork),
      updateMACAddressCache([] { macaddr::UpdateCache(); }),
      cacheFilePath_(std::move(cacheFilePath)),
      cache_(std::make_shared<networkDeviceCache>()) {}

networkDeviceCachePtr networkDeviceFinder::currentCache() const {
  std::lock_guard lock(mu_);
  return cache_;
}

void networkDeviceFinder::loadCache() {
  // The file is read outside the lock; only the swap needs it.
  auto loaded = newNetworkDeviceCacheFromFile(cacheFilePath_);
  if (!loaded) {
    log::Warning("Failed to load network device cache: ", loaded.error());
    return;
  }
  std::lock_guard lock(mu_);
  // A failed load has already returned, so the cache from before stays in place.
  cache_ = std::move(loaded).value();
}

void networkDeviceFinder::saveCache() {
  if (auto status = currentCache()->writeToFile(cacheFilePath_); !status) {
    log::Warning("Failed to save network device cache: ", status.error());
  }
}

FindResult networkDeviceFinder::Find() {
  loadCache();
  updateMACAddressCache();
  // Everything after the load works on the cache that load installed.
  const networkDeviceCachePtr cache = currentCache();
  auto scanned = scanNetwork([&](const ipscan::IPv4& ip) {
    if (DevicePtr device = detectDevice(ip)) cache->addDevice(std::move(device));
  });
  // On a scan error nothing is saved and the list handed back is empty.
  if (!scanned) return FindResult{{}, scanned.error()};
  saveCache();
  return FindResult{cache->devices(), std::nullopt};
}

FinderPtr newNetworkDeviceFinder() {
  std::string cwd(PATH_MAX, '\0');
  if (::getcwd(cwd.data(), cwd.size()) == nullptr) {
    log::Fatal("failed to determine the working directory: ", netdial::ErrnoText(errno));
  }
  // getcwd ends the path with a NUL; cutting there leaves just the path.
  cwd.resize(cwd.find('\0'));
  // "./network_devices.cache" made absolute: the directory, a slash, the file name.
  std::string path = cwd;
  if (path.empty() || path.back() != '/') path.push_back('/');
  // Drops the leading "./": a working directory of "/srv/qv" gives
  // "/srv/qv/network_devices.cache", and "/" gives "/network_devices.cache" with no doubled slash.
  path += std::string_view(kNetworkDeviceCacheFile).substr(2);
  return std::make_shared<networkDeviceFinder>(std::move(path));
}

void RegisterNetworkDeviceFinder() { registerFinderFactory(newNetworkDeviceFinder); }

}  // namespace qv::devices
