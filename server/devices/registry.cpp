/*
 * Keeps the service's device list as an immutable shared snapshot. Refresh is serialized by
 * refresh_mu_ and runs the finder through FindDevices, which drops repeated ids. It then swaps in
 * the new list, or records the error, under the brief snapshot_mu_, firing start and complete
 * events around the work. DeviceByID first forces the one-time initial refresh, then searches a
 * copied snapshot by id and then by address.
 */
#include "server/devices/registry.h"

#include <set>
#include <string>
#include <utility>

namespace qv::devices {

DeviceList dedupeDevices(const DeviceList& devices) {
  DeviceList kept;
  kept.reserve(devices.size());
  std::set<std::string_view> seen;
  for (const DevicePtr& device : devices) {
    // insert's second is false for an id already seen, so only the first device of each id is
    // kept.
    if (seen.insert(device->ID()).second) kept.push_back(device);
  }
  return kept;
}

Registry::Registry(FinderPtr finder)
    : deviceFinder_(std::move(finder)),
      snapshot_{std::make_shared<const DeviceList>(), std::nullopt} {}

void Registry::AddEventCallback(EventCallback callback) {
  const std::lock_guard lock(refresh_mu_);
  eventCallbacks_.push_back(std::move(callback));
}

void Registry::event(std::string_view name) {
  // Takes no lock itself; its callers hold refresh_mu_, which also guards the callback list.
  for (const EventCallback& callback : eventCallbacks_) callback(name);
}

FindResult Registry::FindDevices() {
  FindResult found = deviceFinder_->Find();
  found.devices = dedupeDevices(found.devices);
  return found;
}

Status Registry::Refresh() {
  const std::lock_guard lock(refresh_mu_);
  event(RegistryEventRefreshStart);
  FindResult found = FindDevices();
  if (found.error) {
    const std::lock_guard snapshot_lock(snapshot_mu_);
    // The old list stays; only the error changes, and no complete event fires on this path.
    snapshot_.error = found.error;
    return *found.error;
  }
  auto devices = std::make_shared<const DeviceList>(std::move(found.devices));
  {
    const std::lock_guard snapshot_lock(snapshot_mu_);
    snapshot_ = Snapshot{std::move(devices), std::nullopt};
  }
  event(RegistryEventRefreshComplete);
  return {};
}

void Registry::InitialRefresh() {
  std::call_once(initialRefreshOnce_, [this] { (void)Refresh(); });
}

Registry::Snapshot Registry::Current() const {
  const std::lock_guard lock(snapshot_mu_);
  return snapshot_;
}

Result<DevicePtr> Registry::DeviceByID(std::string_view id) {
  InitialRefresh();
  const Snapshot now = Current();
  if (now.error) return *now.error;
  for (const DevicePtr& device : *now.devices) {
    if (device->ID() == id) return device;
  }
  for (const DevicePtr& device : *now.devices) {
    if (!device->IP().empty() && device->IP() == id) return device;
  }
  return Error("Device not found: " + std::string(id), ErrorKind::kNotFound);
}

}  // namespace qv::devices
