# Discovery of devices on the shop's network: probes, detection rules, the cache file and the
# network finder. Included at the end of this directory's CMakeLists.txt.
target_sources(qv_devices PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/network_device_probe.cpp
  ${CMAKE_CURRENT_LIST_DIR}/network_device_detection.cpp
  ${CMAKE_CURRENT_LIST_DIR}/printers_epson.cpp
  ${CMAKE_CURRENT_LIST_DIR}/network_device_cache.cpp
  ${CMAKE_CURRENT_LIST_DIR}/network_finder.cpp)
target_link_libraries(qv_devices
  PUBLIC qv::ipscan
  PRIVATE qv::macaddr qv::telnet qv::netdial qv::pax qv::json qv::httpget PkgConfig::RE2)

add_executable(network_discovery_test
  ${CMAKE_CURRENT_LIST_DIR}/network_device_probe_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/network_device_detection_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/network_device_cache_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/network_finder_test.cpp)
target_link_libraries(network_discovery_test PRIVATE qv::devices qv::ipscan qv::netdial qv::log
                      qv::warnings GTest::gtest_main)
gtest_discover_tests(network_discovery_test WORKING_DIRECTORY ${CMAKE_CURRENT_LIST_DIR})
