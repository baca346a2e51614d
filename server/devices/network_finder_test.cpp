/*
 * Tests the network finder with its three slots replaced by FakeLAN, a scan over fixed addresses
 * that calls back from four threads and builds devices from per-address factories. Cases cover the
 * first search and its file, devices kept after they stop answering, a corrupt or unreachable
 * cache file, a failed scan that must leave the file untouched, and how the cache path is resolved
 * from the working directory.
 */
#include "server/devices/network_finder.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "server/devices/network_device_detection.h"
#include "server/devices/network_testing.h"
#include "server/devices/printers_epson.h"

namespace qv::devices {
namespace {

using testing::LogCapture;
using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;

// A scan over fixed addresses, spread over a few threads like the real one; records the order
// of the finder's steps.
struct FakeLAN {
  std::vector<std::string> addresses;
  // address -> what detection builds there (absent: nothing answers)
  std::map<std::string, std::function<DevicePtr(const networkDeviceProbe&)>> devices;
  std::optional<util::Error> scan_error;
  std::mutex mu;
  std::vector<std::string> steps;
  // Atomic because detection runs on the scan's worker threads.
  std::atomic<int> detections{0};

  void Step(std::string s) {
    std::lock_guard lock(mu);
    steps.push_back(std::move(s));
  }

  void Install(networkDeviceFinder& finder) {
    finder.updateMACAddressCache = [this] { Step("arp"); };
    finder.scanNetwork = [this](const ipscan::ScanCallback& callback) -> util::Status {
      Step("scan");
      if (scan_error) return *scan_error;
      std::atomic<std::size_t> next{0};
      // The jthreads join when workers goes out of scope, so every callback has finished before Ok
      // is returned and Find saves.
      std::vector<std::jthread> workers;
      for (int w = 0; w < 4; ++w) {
        workers.emplace_back([&] {
          // Each worker takes the next index atomically, so every address is handed to exactly one
          // callback.
          for (std::size_t i; (i = next++) < addresses.size();) {
            callback(*ipscan::IPv4::Parse(addresses[i]));
          }
        });
      }
      return util::Ok();
    };
    finder.detectDevice = [this](const ipscan::IPv4& ip) -> DevicePtr {
      ++detections;
      const auto it = devices.find(ip.String());
      // An address without a factory answers nothing, like a host that does not respond.
      if (it == devices.end()) return nullptr;
      networkDeviceProbe probe;
      probe.ip = ip;
      // The probe carries only the ip and the dotted id, so devices are keyed and named by
      // address.
      probe.id = ip.String();
      return it->second(probe);
    };
  }
};

std::vector<std::string> Names(const DeviceList& list) {
  std::vector<std::string> out;
  for (const auto& d : list) out.push_back(d->Name());
  return out;
}

// The shop: a Star, a Zebra and an Epson among addresses where nothing answers.
void MakeShop(FakeLAN& lan) {
  lan.addresses = {"10.9.0.1", "10.9.0.10", "10.9.0.11", "10.9.0.12", "10.9.0.50"};
  lan.devices["10.9.0.10"] = [](const networkDeviceProbe& p) {
    return newStarMicroLANPrinter(p, "TSP143");
  };
  lan.devices["10.9.0.11"] = [](const networkDeviceProbe& p) { return newZebraLANPrinter(p); };
  lan.devices["10.9.0.12"] = [](const networkDeviceProbe& p) { return newEpsonLANPrinter(p); };
}

TEST(NetworkFinderTest, FirstFindListsTheScanAndWritesTheFile) {
  TempDir dir;
  LogCapture log;
  networkDeviceFinder finder(dir / "network_devices.cache");
  FakeLAN lan;
  MakeShop(lan);
  lan.Install(finder);

  const FindResult result = finder.Find();
  ASSERT_FALSE(result.error);
  // The list is expected in name order, not in address or scan order.
  EXPECT_EQ(Names(result.devices), (std::vector<std::string>{"Epson Printer (10.9.0.12)",
                                                             "Star Micronics TSP143 (10.9.0.10)",
                                                             "Zebra Printer (10.9.0.11)"}));
  // Load and save are not slots, so only the ARP update and the scan are recorded, in that order.
  EXPECT_EQ(lan.steps, (std::vector<std::string>{"arp", "scan"}));
  EXPECT_EQ(lan.detections, 5);
  const std::string file = ReadFile(dir / "network_devices.cache");
  // One line for each of the three devices found.
  EXPECT_EQ(std::count(file.begin(), file.end(), '\n'), 3);
  EXPECT_EQ(log.Text(), "") << "no warning for a missing file";
}

TEST(NetworkFinderTest, DevicesStayListedWhenTheyStopAnswering) {
  TempDir dir;
  {
    networkDeviceFinder first(dir / "network_devices.cache");
    FakeLAN lan;
    MakeShop(lan);
    lan.Install(first);
    ASSERT_FALSE(first.Find().error);
  }
  // A new finder, as after a restart, on a LAN where only the Zebra still answers.
  networkDeviceFinder finder(dir / "network_devices.cache");
  FakeLAN lan;
  MakeShop(lan);
  lan.devices.erase("10.9.0.10");
  lan.devices.erase("10.9.0.12");
  lan.Install(finder);
  const FindResult result = finder.Find();
  ASSERT_FALSE(result.error);
  // Devices that no longer answer are still listed from the cache; the Star, rebuilt from its
  // cached line, lists with an empty model, hence the double space.
  EXPECT_EQ(Names(result.devices),
            (std::vector<std::string>{"Epson Printer (10.9.0.12)", "Star Micronics  (10.9.0.10)",
                                      "Zebra Printer (10.9.0.11)"}));
  // The Star's line goes back to the file as it was read, model and all.
  EXPECT_NE(ReadFile(dir / "network_devices.cache").find("Star Micronics TSP143 (10.9.0.10)"),
            std::string::npos);
}

TEST(NetworkFinderTest, CorruptFileKeepsTheCacheInMemoryAndIsReplaced) {
  TempDir dir;
  const std::string path = dir / "network_devices.cache";
  networkDeviceFinder finder(path);
  FakeLAN lan;
  MakeShop(lan);
  lan.Install(finder);
  ASSERT_FALSE(finder.Find().error);

  // A bad third line makes the whole load fail, so the finder keeps the cache of its first search.
  WriteFile(path, ReadFile("testdata/cache_bad_third_line.jsonl"));
  lan.devices.clear();
  lan.devices["10.9.0.50"] = [](const networkDeviceProbe& p) {
    return newNetworkPAXPaymentTerminal(p);
  };
  LogCapture log;
  const FindResult result = finder.Find();
  ASSERT_FALSE(result.error);
  EXPECT_NE(
      log.Text().find("level=warning msg=\"Failed to load network device cache: unexpected EOF\""),
      std::string::npos)
      << log.Text();
  // The two good lines of the corrupt file are not taken; the earlier cache is kept.
  EXPECT_EQ(
      Names(result.devices),
      (std::vector<std::string>{"Epson Printer (10.9.0.12)", "PAX Payment Terminal (10.9.0.50)",
                                "Star Micronics TSP143 (10.9.0.10)", "Zebra Printer (10.9.0.11)"}));
  auto reread = newNetworkDeviceCacheFromFile(path);
  ASSERT_TRUE(reread.has_value()) << reread.error().text();
  // The save rewrote the corrupt file with the four devices now cached, and it loads without
  // error.
  EXPECT_EQ(reread.value()->entries().size(), 4u);
}

TEST(NetworkFinderTest, UnwritableFileIsWarnedAboutAndTheScanStillAnswers) {
  TempDir dir;
  WriteFile(dir / "plain-file", "x");
  // A plain file used as a directory makes opening the cache fail with "not a directory" for both
  // load and save.
  const std::string path = dir / "plain-file/network_devices.cache";
  networkDeviceFinder finder(path);
  FakeLAN lan;
  MakeShop(lan);
  lan.Install(finder);
  LogCapture log;
  const FindResult result = finder.Find();
  ASSERT_FALSE(result.error);
  // The scan's three devices are still listed although neither load nor save worked.
  EXPECT_EQ(result.devices.size(), 3u);
  const std::string text = log.Text();
  EXPECT_NE(text.find("Failed to load network device cache: failed to load device cache: open " +
                      path + ": not a directory"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("Failed to save network device cache: open " + path + ": not a directory"),
            std::string::npos)
      << text;
}

TEST(NetworkFinderTest, ScanErrorReturnsNothingAndLeavesTheFileAlone) {
  TempDir dir;
  const std::string path = dir / "network_devices.cache";
  WriteFile(path, ReadFile("testdata/cache_unknown_tag.jsonl"));
  struct stat before {};
  // The inode taken before the search shows whether the file was replaced, not merely rewritten
  // with equal bytes.
  ASSERT_EQ(::stat(path.c_str(), &before), 0);

  networkDeviceFinder finder(path);
  FakeLAN lan;
  MakeShop(lan);
  lan.scan_error = util::Error("netlink: permission denied");
  lan.Install(finder);
  LogCapture log;
  const FindResult result = finder.Find();
  ASSERT_TRUE(result.error);
  EXPECT_EQ(result.error->text(), "netlink: permission denied");
  EXPECT_TRUE(result.devices.empty());
  // The scan fails before any callback, so no detection runs.
  EXPECT_EQ(lan.detections, 0);
  EXPECT_EQ(ReadFile(path), ReadFile("testdata/cache_unknown_tag.jsonl"));
  struct stat after {};
  ASSERT_EQ(::stat(path.c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino) << "file was replaced";
}

TEST(NetworkFinderTest, CacheFileIsResolvedAgainstTheWorkingDirectoryAtCreation) {
  TempDir dir;
  const std::filesystem::path saved = std::filesystem::current_path();
  // The working directory is restored right after creation, so only the directory at the moment of
  // creation counts.
  std::filesystem::current_path(dir.path());
  const FinderPtr finder = newNetworkDeviceFinder();
  std::filesystem::current_path(saved);
  auto* network = dynamic_cast<networkDeviceFinder*>(finder.get());
  ASSERT_NE(network, nullptr);
  EXPECT_EQ(network->cacheFilePath(),
            std::filesystem::canonical(dir.path()).string() + "/network_devices.cache");
}

TEST(NetworkFinderDeathTest, UnknownWorkingDirectoryIsFatal) {
  // Removing the current directory makes getcwd fail; creating the finder must then end the
  // process with code 1 and a message naming the working directory.
  EXPECT_EXIT(
      {
        TempDir dir;
        std::filesystem::current_path(dir.path());
        ::rmdir(dir.path().c_str());
        (void)newNetworkDeviceFinder();
      },
      ::testing::ExitedWithCode(1), "working directory");
}

}  // namespace
}  // namespace qv::devices
