# Print archives: base64 + tar + PNG decoding against the PNG decoder alone.
find_package(benchmark QUIET)
if(benchmark_FOUND)
  add_executable(print_tar_bench ${CMAKE_CURRENT_LIST_DIR}/print_tar_bench.cpp)
  target_link_libraries(print_tar_bench PRIVATE qv::devices qv::util PkgConfig::ARCHIVE
                        OpenSSL::Crypto PkgConfig::SPNG qv::warnings
                        benchmark::benchmark)
endif()
