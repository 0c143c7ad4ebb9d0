# Kestrund::atomic: what a program needs to link for 64-bit std::atomic.
# Where the processor has no 64-bit atomic instructions (mipsel, armel,
# 32-bit PowerPC) gcc calls __atomic_*_8 in libatomic; elsewhere it inlines
# them and the target is empty.
include(CheckCXXSourceCompiles)
include(CMakePushCheckState)
set(_kestrund_atomic_probe [=[
#include <atomic>
#include <cstdint>
std::atomic<std::uint64_t> value{0};
int main() {
  std::uint64_t expected = value.load();
  value.fetch_add(1);
  return value.compare_exchange_strong(expected, 2) ? 0 : 1;
}
]=])
cmake_push_check_state(RESET)
check_cxx_source_compiles("${_kestrund_atomic_probe}" KESTRUND_ATOMIC_INLINE)
if(NOT KESTRUND_ATOMIC_INLINE)
  set(CMAKE_REQUIRED_LIBRARIES atomic)
  check_cxx_source_compiles("${_kestrund_atomic_probe}" KESTRUND_ATOMIC_WITH_LIB)
  if(NOT KESTRUND_ATOMIC_WITH_LIB)
    message(FATAL_ERROR "64-bit std::atomic links neither alone nor with -latomic")
  endif()
endif()
cmake_pop_check_state()
add_library(Kestrund::atomic INTERFACE IMPORTED)
if(NOT KESTRUND_ATOMIC_INLINE)
  target_link_libraries(Kestrund::atomic INTERFACE atomic)
endif()
