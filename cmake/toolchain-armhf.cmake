# Cross build for 32-bit ARMv7 hard-float (armhf) with Debian's cross compiler and the target's
# multiarch -dev packages; the tests run under qemu-user. Used by the cross-armhf preset.
set(CMAKE_SYSTEM_PROCESSOR armv7l)
set(OSKVEL_TRIPLET arm-linux-gnueabihf)
set(OSKVEL_QEMU_NAMES qemu-arm qemu-arm-static)
# Everything here is built by the one GCC, so its notes on the GCC 7.1 ABI change are noise.
set(CMAKE_CXX_FLAGS_INIT -Wno-psabi)
include(${CMAKE_CURRENT_LIST_DIR}/toolchain-common.cmake)
