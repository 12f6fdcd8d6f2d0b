# Cross build for the camera box: Raspberry Pi OS / Debian, 32-bit ARM
# hard-float (ARMv7), with Debian's arm-linux-gnueabihf cross compiler and a
# sysroot of the box's own libraries (scripts/make-sysroot). Configure with
#   -DCMAKE_TOOLCHAIN_FILE=packaging/armhf-toolchain.cmake -DZELVO_SYSROOT=DIR
set(CMAKE_SYSTEM_PROCESSOR arm)
set(triplet arm-linux-gnueabihf)
include(${CMAKE_CURRENT_LIST_DIR}/cross-toolchain.cmake)
