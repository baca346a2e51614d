/*
 * Tests the registry's refresh and lookup rules with scripted finders. The first lookup waits on
 * the one-time refresh, and a failed refresh hides the kept list behind its error. Repeated ids
 * keep the first device, and readers copy snapshots without blocking on a running refresh. Gate
 * lets a test hold a finder in the middle of Find to observe who waits, and LogOf captures logger
 * output through a pipe.
 */
#include "server/devices/registry.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "server/devices/lan_devices.h"
#include "server/devices/testing/fake_devices.h"
#include "server/pkg/log/log.h"

namespace qv::devices {
namespace {

using namespace std::chrono_literals;
using testing::FakeFinder;
using testing::Record;

constexpr auto kLimit = 10s;  // a wait that only a hang can exhaust

// The name defaults to the id, and tests read names back as tags, as SnapshotsNeverMixRefreshes
// does with generation numbers.
DevicePtr Dev(std::string id, std::string name = "", std::string ip = "") {
  if (name.empty()) name = id;
  return std::make_shared<EpsonPrinter>(Record(std::move(id), std::move(name), "", std::move(ip)));
}

std::vector<std::string> IDs(const DeviceList& list) {
  std::vector<std::string> ids;
  for (const auto& d : list) ids.push_back(d->ID());
  return ids;
}

// Holds every Find until Open(); Entered() is ready once a Find is waiting.
class Gate {
 public:
  FindResult Pass(FindResult result) {
    {
      std::lock_guard lock(mu_);
      // Only the first caller fulfils entered_; setting a promise twice would throw, so later
      // callers just wait.
      if (!entered_set_) {
        entered_set_ = true;
        entered_.set_value();
      }
    }
    // A shared future lets any number of waiting finders be released by the one Open call.
    released_.wait();
    return result;
  }
  std::future<void> Entered() { return entered_.get_future(); }
  void Open() { release_.set_value(); }

 private:
  std::mutex mu_;
  bool entered_set_ = false;
  std::promise<void> entered_;
  std::promise<void> release_;
  std::shared_future<void> released_ = release_.get_future().share();
};

TEST(RegistryTest, LookupWaitsForTheFirstRefreshAndSeesItsResult) {
  Gate gate;
  auto entered = gate.Entered();
  auto finder = std::make_shared<FakeFinder>([&] { return gate.Pass({{Dev("a")}, {}}); });
  Registry registry(finder);
  // Runs the first refresh on another thread so this one can observe what happens while the finder
  // is held inside the Gate.
  auto background = std::async(std::launch::async, [&] { registry.InitialRefresh(); });
  ASSERT_EQ(entered.wait_for(kLimit), std::future_status::ready);

  // This lookup's own InitialRefresh blocks in call_once behind the background call rather than
  // starting a second scan.
  auto lookup = std::async(std::launch::async, [&] { return registry.DeviceByID("a"); });
  // Not ready while the finder is held: the lookup is waiting, not answering from the empty list.
  EXPECT_EQ(lookup.wait_for(100ms), std::future_status::timeout);
  gate.Open();
  ASSERT_EQ(lookup.wait_for(kLimit), std::future_status::ready);
  auto found = lookup.get();
  ASSERT_TRUE(found) << found.error().text();
  EXPECT_EQ(found.value()->ID(), "a");
  ASSERT_EQ(background.wait_for(kLimit), std::future_status::ready);

  // call_once has already run, so this returns at once and the finder count stays at one.
  registry.InitialRefresh();
  EXPECT_EQ(finder->Calls(), 1);
}

TEST(RegistryTest, FailedRefreshIsReportedUntilOneSucceeds) {
  std::mutex mu;
  FindResult next{{}, Error("scan failed")};
  auto finder = std::make_shared<FakeFinder>([&] {
    std::lock_guard lock(mu);
    return next;
  });
  Registry registry(finder);
  // The first lookup triggers the initial refresh, whose error is stored and then returned by the
  // lookup.
  auto first = registry.DeviceByID("a");
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().text(), "scan failed");
  const auto failed = registry.Current();
  ASSERT_TRUE(failed.error);
  ASSERT_NE(failed.devices, nullptr);
  EXPECT_TRUE(failed.devices->empty());

  {
    std::lock_guard lock(mu);
    next = {{Dev("a")}, {}};
  }
  ASSERT_TRUE(registry.Refresh());
  EXPECT_TRUE(registry.DeviceByID("a"));
  EXPECT_FALSE(registry.Current().error);

  // A later failure keeps the list but hides it behind the error.
  {
    std::lock_guard lock(mu);
    next = {{Dev("b")}, Error("arp failed")};
  }
  auto refreshed = registry.Refresh();
  ASSERT_FALSE(refreshed);
  EXPECT_EQ(refreshed.error().text(), "arp failed");
  const auto after = registry.Current();
  // The failed refresh offered device b, but a failure never installs its devices, so only a
  // remains.
  EXPECT_EQ(IDs(*after.devices), std::vector<std::string>{"a"});
  // Although a is in the kept list, the lookup returns the stored error first.
  EXPECT_EQ(registry.DeviceByID("a").error().text(), "arp failed");
}

TEST(RegistryTest, EventsOnSuccessAndFailure) {
  bool fail = false;
  Registry registry(std::make_shared<FakeFinder>([&]() -> FindResult {
    if (fail) return {{}, Error("boom")};
    return {{Dev("a")}, {}};
  }));
  std::vector<std::string> events;
  registry.AddEventCallback([&](std::string_view e) { events.emplace_back(e); });
  registry.AddEventCallback(
      [&](std::string_view e) { events.push_back("second " + std::string(e)); });

  ASSERT_TRUE(registry.Refresh());
  // Callbacks run in the order they were added, each one for every event.
  EXPECT_EQ(events, (std::vector<std::string>{"refresh-start", "second refresh-start",
                                              "refresh-complete", "second refresh-complete"}));
  events.clear();
  fail = true;
  ASSERT_FALSE(registry.Refresh());
  // A failed refresh returns before the complete event, so only the start events appear.
  EXPECT_EQ(events, (std::vector<std::string>{"refresh-start", "second refresh-start"}));
}

TEST(RegistryTest, FirstFinderWinsARepeatedID) {
  const DevicePtr network = Dev("X", "network");
  auto finder = std::make_shared<MultiFinder>(std::vector<FinderPtr>{
      FakeFinder::Returning({{network, Dev("Y"), Dev("X", "again")}, {}}),
      FakeFinder::Returning({{Dev("X", "queue"), Dev("Z")}, {}}),
  });
  Registry registry(finder);
  ASSERT_TRUE(registry.Refresh());
  const auto now = registry.Current();
  // MultiFinder joins the finders' lists in order; dedupe keeps the first X, from the first
  // finder, and drops both later ones.
  EXPECT_EQ(IDs(*now.devices), (std::vector<std::string>{"X", "Y", "Z"}));
  // Pointer equality checks that the very object from the first finder survives, not just some
  // device with the same id.
  EXPECT_EQ(now.devices->front(), network);
  EXPECT_TRUE(dedupeDevices({}).empty());
}

TEST(RegistryTest, MultiFinderStopsAtTheFirstError) {
  auto first = FakeFinder::Returning({{Dev("a")}, {}});
  auto second = FakeFinder::Returning({{Dev("b")}, Error("network finder failed")});
  auto third = FakeFinder::Returning({{Dev("c")}, {}});
  MultiFinder multi({first, second, third});
  const FindResult found = multi.Find();
  ASSERT_TRUE(found.error);
  EXPECT_EQ(found.error->text(), "network finder failed");
  // Devices gathered before the failing finder come back with the error; the failing finder's own
  // b does not.
  EXPECT_EQ(IDs(found.devices), std::vector<std::string>{"a"});
  EXPECT_EQ(third->Calls(), 0);

  // Through the registry: the error is stored and the print-queue finder is never asked.
  Registry registry(std::make_shared<MultiFinder>(std::vector<FinderPtr>{second, third}));
  EXPECT_EQ(registry.Refresh().error().text(), "network finder failed");
  // The same third finder object is reused here, so its count still being zero covers both runs.
  EXPECT_EQ(third->Calls(), 0);
}

// Reads what the logger writes while `run` runs.
template <class Run>
std::string LogOf(Run run) {
  int fds[2];
  EXPECT_EQ(::pipe(fds), 0);
  log::SetDestination(fds[1]);
  run();
  log::SetDestination(2);
  ::close(fds[1]);
  std::string out;
  char buf[4096];
  // read returns 0 at end of file and a negative value on error; both end the loop.
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;)
    out.append(buf, static_cast<std::size_t>(n));
  ::close(fds[0]);
  return out;
}

TEST(RegistryTest, MultiFinderLogsEachDeviceOnlyOnSuccess) {
  MultiFinder ok({FakeFinder::Returning({{Dev("a", "A"), Dev("b", "B")}, {}}),
                  FakeFinder::Returning({{Dev("c", "C")}, {}})});
  const std::string lines = LogOf([&] { (void)ok.Find(); });
  const auto a = lines.find("Device(a: A)"), b = lines.find("Device(b: B)"),
             c = lines.find("Device(c: C)");
  ASSERT_NE(c, std::string::npos) << lines;
  // Positions compare in order of appearance: a before b before c, across the two finders.
  EXPECT_LT(a, b);
  EXPECT_LT(b, c);
  EXPECT_NE(lines.find("debug"), std::string::npos) << lines;

  MultiFinder failing(
      {FakeFinder::Returning({{Dev("a", "A")}, {}}), FakeFinder::Returning({{}, Error("no")})});
  // When one finder fails, the MultiFinder logs nothing at all, not even the device found before
  // the error.
  EXPECT_EQ(LogOf([&] { (void)failing.Find(); }), "");
}

TEST(RegistryTest, DefaultFinderAsksRegisteredFindersInOrder) {
  // Factories are asked in registration order, so the net device precedes the queue device in the
  // default finder's result.
  registerFinderFactory([] { return FakeFinder::Returning({{Dev("net")}, {}}); });
  registerFinderFactory([] { return FakeFinder::Returning({{Dev("queue")}, {}}); });
  EXPECT_EQ(IDs(newDefaultFinder()->Find().devices), (std::vector<std::string>{"net", "queue"}));
}

TEST(RegistryTest, DeviceByID) {
  auto finder = FakeFinder::Returning({{
                                           Dev("Front_Desk", "Front Desk"),  // no address
                                           Dev("00:11:62:aa:bb:cc", "net", "192.168.1.20"),
                                           Dev("192.168.1.20", "by id", "192.168.1.21"),
                                       },
                                       {}});
  Registry registry(finder);
  const struct {
    std::string_view id;
    std::string_view want_name;  // empty: not found
  } kCases[] = {
      {"00:11:62:aa:bb:cc", "net"},
      {"192.168.1.20", "by id"},  // an id beats an earlier device's address
      {"192.168.1.21", "by id"},
      {"Front_Desk", "Front Desk"},
      {"", ""},  // never matches the empty address of a print queue
      {"front_desk", ""},
      {"nope", ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.id);
    // Every call after the first reuses the snapshot from the single initial refresh.
    auto got = registry.DeviceByID(c.id);
    if (c.want_name.empty()) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().text(), "Device not found: " + std::string(c.id));
      EXPECT_EQ(got.error().kind(), ErrorKind::kNotFound);
    } else {
      ASSERT_TRUE(got) << got.error().text();
      EXPECT_EQ(got.value()->Name(), c.want_name);
    }
  }
  // The first lookup ran the first refresh; the service's own start of it, coming later, scans
  // nothing more.
  registry.InitialRefresh();
  EXPECT_EQ(finder->Calls(), 1);
}

TEST(RegistryTest, ReadersAreNotHeldByARunningRefresh) {
  Gate gate;
  auto entered = gate.Entered();
  std::atomic<bool> hold{false};
  Registry registry(std::make_shared<FakeFinder>([&]() -> FindResult {
    if (hold) return gate.Pass({{Dev("new")}, {}});
    return {{Dev("old")}, {}};
  }));
  // Completes the initial refresh before hold is set, so the list reads old and later lookups
  // never wait in call_once.
  registry.InitialRefresh();
  hold = true;
  auto refresh = std::async(std::launch::async, [&] { return registry.Refresh(); });
  ASSERT_EQ(entered.wait_for(kLimit), std::future_status::ready);

  auto reads = std::async(std::launch::async, [&] {
    // Both reads proceed while the refresh thread sits in the finder holding refresh_mu_, since
    // they take only snapshot_mu_.
    return std::make_pair(registry.DeviceByID("old"), registry.Current());
  });
  ASSERT_EQ(reads.wait_for(kLimit), std::future_status::ready);
  auto [found, now] = reads.get();
  EXPECT_TRUE(found);
  EXPECT_EQ(IDs(*now.devices), std::vector<std::string>{"old"});

  gate.Open();
  ASSERT_EQ(refresh.wait_for(kLimit), std::future_status::ready);
  EXPECT_TRUE(refresh.get());
  // After the gate opens, the refresh installs new, and the next lookup sees it.
  EXPECT_TRUE(registry.DeviceByID("new"));
}

// Refresh k fails with "fail k" when k is odd and installs a list tagged k when it is even. A
// failure keeps the list of the refresh before it, so a snapshot with "fail m" must hold the
// list tagged m - 1; one without an error holds an evenly tagged list.
TEST(RegistryTest, SnapshotsNeverMixRefreshes) {
  constexpr int kDevicesPerList = 3;
  std::atomic<int> generation{0};
  Registry registry(std::make_shared<FakeFinder>([&]() -> FindResult {
    // Each call, from either refresher thread, takes a unique generation; odd ones fail and even
    // ones build a list.
    const int g = ++generation;
    if (g % 2 == 1) return {{}, Error("fail " + std::to_string(g))};
    DeviceList list;
    for (int i = 0; i < kDevicesPerList; ++i) {
      list.push_back(Dev(i == 0 ? "stable" : "d" + std::to_string(i), std::to_string(g)));
    }
    return {std::move(list), {}};
  }));

  registry.InitialRefresh();  // generation 1, so the lookups below start no refresh of their own
  constexpr int kRefreshesPerThread = 3000;
  std::atomic<int> refreshers_left{2};
  std::atomic<int> violations{0};
  std::atomic<long> checks{0};
  const auto tag = [](const DeviceList& list) {
    // An empty list scores 0. Before any success, the only snapshot comes from generation 1: the
    // empty list with error fail 1, and 0 equals 1 - 1.
    if (list.empty()) return 0;
    for (const auto& d : list) {
      if (d->Name() != list.front()->Name()) return -1;
    }
    // Any list whose names differ or whose size is wrong scores -1, which no check accepts, so a
    // list mixed from two refreshes counts as a violation.
    return list.size() == kDevicesPerList ? std::stoi(list.front()->Name()) : -1;
  };
  std::vector<std::jthread> threads;
  for (int t = 0; t < 2; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kRefreshesPerThread; ++i) (void)registry.Refresh();
      --refreshers_left;
    });
  }
  for (int t = 0; t < 2; ++t) {
    threads.emplace_back([&] {
      // A floor of checks, so a loaded machine that runs the refreshers first still checks.
      for (long i = 0; i < 10'000'000 && (refreshers_left > 0 || i < 1000); ++i) {
        const auto snap = registry.Current();
        const int list_tag = tag(*snap.devices);
        // substr(5) skips the five characters of fail and its space; for an error of fail 7 the
        // list must be tagged 6.
        const bool ok = snap.error ? list_tag == std::stoi(snap.error->text().substr(5)) - 1
                                   : list_tag >= 0 && list_tag % 2 == 0;
        if (!ok) ++violations;
        auto found = registry.DeviceByID("stable");
        // A found device must come from an even generation; a failure must be a stored refresh
        // error, not a not-found, since stable is in every list.
        if (found ? std::stoi(found.value()->Name()) % 2 != 0
                  : found.error().text().rfind("fail ", 0) != 0) {
          ++violations;
        }
        ++checks;
      }
    });
  }
  // Clearing the vector joins every jthread, so the counters below are final.
  threads.clear();
  EXPECT_EQ(violations, 0);
  // Each of the 2 × 3000 refreshes plus the initial one calls the finder once, giving 6001.
  EXPECT_EQ(generation, 1 + 2 * kRefreshesPerThread);
  EXPECT_GT(checks, 0);
}

}  // namespace
}  // namespace qv::devices
