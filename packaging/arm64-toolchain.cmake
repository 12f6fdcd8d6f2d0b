# Cross build for the camera box: Raspberry Pi OS / Debian, 64-bit ARM, with
# Debian's aarch64-linux-gnu cross compiler and a sysroot of the box's own
# libraries (scripts/make-sysroot). Configure with
#   -DCMAKE_TOOLCHAIN_FILE=packaging/arm64-toolchain.cmake -DZELVO_SYSROOT=DIR
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(triplet aarch64-linux-gnu)
include(${CMAKE_CURRENT_LIST_DIR}/cross-toolchain.cmake)
