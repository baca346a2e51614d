// The service's current device list and the lookups on it. A refresh runs the finder, drops
// repeated ids and installs the new list; the first refresh runs once and every lookup waits for
// it. Readers take the list and the last refresh's error as one snapshot and never wait for a
// later refresh.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include "server/devices/device.h"
#include "server/devices/finder.h"
#include "server/pkg/util/result.h"

namespace qv::devices {

inline constexpr std::string_view RegistryEventRefreshStart = "refresh-start";
inline constexpr std::string_view RegistryEventRefreshComplete = "refresh-complete";

// Keeps the first device of every id, in list order.
DeviceList dedupeDevices(const DeviceList& devices);

class Registry {
 public:
  // The state of one moment: the list of the last successful refresh (never null; empty until
  // then) and the error of the last refresh, if it failed.
  struct Snapshot {
    std::shared_ptr<const DeviceList> devices;
    std::optional<Error> error;
  };
  using EventCallback = std::function<void(std::string_view event)>;

  explicit Registry(FinderPtr finder);
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  // Waits for a running refresh. Callbacks run on the refreshing thread with the refresh lock
  // held: they must not call Refresh or AddEventCallback.
  void AddEventCallback(EventCallback callback);

  // The finder's devices with repeated ids dropped, and the finder's error.
  FindResult FindDevices();

  // Runs the finder (waiting for a refresh already running). Success installs the new list and
  // clears the stored error; failure stores the error and keeps the list.
  Status Refresh();

  // The first call runs Refresh; calls made meanwhile wait for it; later calls return at once.
  // The refresh's error is stored, not returned.
  void InitialRefresh();

  // After InitialRefresh: the stored error if the last refresh failed, else the first device
  // with this id, else the first with this (non-empty) address, else "Device not found: <id>".
  Result<DevicePtr> DeviceByID(std::string_view id);

  // The state of the moment, without waiting for anything; callers that need the first refresh
  // to have ended call InitialRefresh first.
  Snapshot Current() const;

 private:
  void event(std::string_view name);

  FinderPtr deviceFinder_;
  std::once_flag initialRefreshOnce_;

  // Held for a whole refresh and while a callback is added; always taken before snapshot_mu_.
  std::mutex refresh_mu_;
  std::vector<EventCallback> eventCallbacks_;  // guarded by refresh_mu_

  // Held only to copy or replace snapshot_, never during a finder or a callback.
  mutable std::mutex snapshot_mu_;
  Snapshot snapshot_;  // guarded by snapshot_mu_
};

}  // namespace qv::devices
