# Test builds for the end-to-end scripts: a PNG maker for print archives, and the service with a
# recording finder in place of the real ones. Included from test/e2e/CMakeLists.txt.
add_executable(qv-e2e-png ${CMAKE_CURRENT_LIST_DIR}/fake_service/make_png.cpp)
target_link_libraries(qv-e2e-png PRIVATE PkgConfig::SPNG qv::warnings)

if(TARGET qv::api)
  add_executable(qv-fake-service ${CMAKE_CURRENT_LIST_DIR}/fake_service/fake_service.cpp)
  target_link_libraries(qv-fake-service PRIVATE qv::api qv::devices qv::json qv::log qv::warnings)
endif()
