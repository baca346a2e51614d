# The HTTPS server under load (http_bench.sh drives it).
add_executable(https_echo_server ${CMAKE_CURRENT_LIST_DIR}/https_echo_server.cpp)
target_link_libraries(https_echo_server PRIVATE qv::https qv::router qv::warnings)
