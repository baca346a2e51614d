/*
 * Keeps the process-wide list of finder factories and builds the default finder from it.
 * Registration appends under a mutex. newDefaultFinder copies the list and calls each factory
 * once. MultiFinder::Find runs the resulting finders in order, joins their devices and stops at
 * the first error.
 */
#include "server/devices/finder.h"

#include <mutex>
#include <utility>

#include "server/pkg/log/log.h"

namespace qv::devices {
namespace {

std::mutex registeredFinderFactoriesMutex;
// guarded by registeredFinderFactoriesMutex
std::vector<finderFactory>& registeredFinderFactories() {
  // A function-local static is built on first use, so it exists whichever file registers first.
  static std::vector<finderFactory> factories;
  return factories;
}

}  // namespace

void registerFinderFactory(finderFactory factory) {
  const std::lock_guard lock(registeredFinderFactoriesMutex);
  registeredFinderFactories().push_back(std::move(factory));
}

FinderPtr newDefaultFinder() {
  std::vector<finderFactory> factories;
  {
    const std::lock_guard lock(registeredFinderFactoriesMutex);
    // The list is copied under the lock and the factories run after it is released, so no factory
    // runs while the mutex is held.
    factories = registeredFinderFactories();
  }
  std::vector<FinderPtr> finders;
  finders.reserve(factories.size());
  for (const finderFactory& factory : factories) finders.push_back(factory());
  return std::make_shared<MultiFinder>(std::move(finders));
}

FindResult MultiFinder::Find() {
  FindResult result;
  for (const FinderPtr& finder : Finders) {
    FindResult found = finder->Find();
    if (found.error) {
      // Devices from earlier finders stay in result, but the failing finder's own devices are
      // dropped.
      result.error = std::move(found.error);
      return result;
    }
    result.devices.insert(result.devices.end(), std::make_move_iterator(found.devices.begin()),
                          std::make_move_iterator(found.devices.end()));
  }
  // Reached only when no finder failed.
  for (const DevicePtr& device : result.devices) log::Debug(device->String());
  return result;
}

}  // namespace qv::devices
