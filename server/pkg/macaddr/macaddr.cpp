#include "server/pkg/macaddr/macaddr.h"

#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace qv::macaddr {
namespace {

using Snapshot = std::shared_ptr<const arp::MACTable>;

// Guards arpTable; held only to swap or copy the pointer. A lookup keeps its own reference,
// so the table it reads is never freed under it.
std::mutex cacheMutex;
Snapshot arpTable;

void install(std::optional<arp::MACTable> table) {
  Snapshot next = table ? std::make_shared<const arp::MACTable>(std::move(*table)) : nullptr;
  std::lock_guard lock(cacheMutex);
  arpTable.swap(next);
}

}  // namespace

void UpdateCache(const arp::CommandRunner& runner) { install(arp::Table(runner)); }

void UpdateCache() { install(arp::Table()); }

std::string Lookup(std::string_view ip) {
  Snapshot table;
  {
    std::lock_guard lock(cacheMutex);
    table = arpTable;
  }
  if (!table) return {};
  const auto it = table->find(std::string(ip));
  return it == table->end() ? std::string() : it->second;
}

}  // namespace qv::macaddr
