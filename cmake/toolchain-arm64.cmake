# Cross build for 64-bit ARMv8 (arm64, AArch64) with Debian's cross compiler and the target's
# multiarch -dev packages; the tests run under qemu-user. Used by the cross-arm64 preset.
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(OSKVEL_TRIPLET aarch64-linux-gnu)
set(OSKVEL_QEMU_NAMES qemu-aarch64 qemu-aarch64-static)
include(${CMAKE_CURRENT_LIST_DIR}/toolchain-common.cmake)
