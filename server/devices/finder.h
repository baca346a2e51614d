// Finders produce the device list. Finder packages register a factory at start; the default
// finder asks each registered finder in registration order, so the order of registration decides
// the order of devices in the registry.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "server/devices/device.h"
#include "server/pkg/util/result.h"

namespace qv::devices {

// The devices found, in order, and the error that ended the search, if any. A failed search may
// still carry the devices gathered before the failure.
struct FindResult {
  DeviceList devices;
  std::optional<Error> error;
};

class Finder {
 public:
  virtual ~Finder() = default;
  // Called by one thread at a time: the registry serialises refreshes.
  virtual FindResult Find() = 0;
};

using FinderPtr = std::shared_ptr<Finder>;
using finderFactory = std::function<FinderPtr()>;

// Appends a factory. Called from main, in the required order, before anything is served.
void registerFinderFactory(finderFactory factory);

// Calls every registered factory once, in registration order, and combines their finders.
FinderPtr newDefaultFinder();

// Asks each finder in turn on the calling thread. The first error ends the search: later finders
// are not asked, and the devices gathered so far come back with that error. On success each
// device is logged at debug level by its text form.
class MultiFinder final : public Finder {
 public:
  explicit MultiFinder(std::vector<FinderPtr> finders) : Finders(std::move(finders)) {}
  FindResult Find() override;

  std::vector<FinderPtr> Finders;
};

}  // namespace qv::devices
