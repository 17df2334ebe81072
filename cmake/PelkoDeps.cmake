# Third-party libraries, found once for the whole tree. Each is an imported target.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(nlohmann_json 3.11 REQUIRED)
find_package(spdlog REQUIRED)

# Standalone Asio is header-only and ships no CMake package on Debian.
find_path(ASIO_INCLUDE_DIR asio.hpp REQUIRED)
add_library(pelko_asio INTERFACE)
target_include_directories(pelko_asio SYSTEM INTERFACE ${ASIO_INCLUDE_DIR})
target_compile_definitions(pelko_asio INTERFACE ASIO_STANDALONE ASIO_NO_DEPRECATED)
target_link_libraries(pelko_asio INTERFACE Threads::Threads)
# Asio looks for clang's coroutines in <experimental/coroutine>, which libstdc++ does not have;
# clang's C++20 coroutines work with libstdc++'s <coroutine>, which Asio then picks.
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  target_compile_definitions(pelko_asio INTERFACE ASIO_HAS_CO_AWAIT=1)
endif()

if(PELKO_BUILD_TESTS)
  find_package(GTest REQUIRED)
endif()
if(PELKO_BUILD_BENCH)
  find_package(benchmark REQUIRED)
endif()
