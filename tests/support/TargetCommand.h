// The command line that starts a program from a test. In a cross build the tests run under
// qemu-user, which cannot exec a foreign binary by itself: a program built for the same machine
// as the test gets the emulator named by OSKVEL_EMULATOR (set for ctest by tests/arch.cmake) in
// front; the build machine's own programs (a shell, nm) and scripts start as they are.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace target_command_detail {

// The ELF machine field of a file, or 0 when it is not an ELF file.
inline uint16_t ElfMachine(const std::string& path) {
    unsigned char h[20] = {};
    std::ifstream f(path, std::ios::binary);
    if (!f.read(reinterpret_cast<char*>(h), sizeof h)) return 0;
    if (h[0] != 0x7f || h[1] != 'E' || h[2] != 'L' || h[3] != 'F') return 0;
    return static_cast<uint16_t>(h[5] == 2 ? (h[18] << 8) | h[19] : h[18] | (h[19] << 8));
}

}  // namespace target_command_detail

inline std::vector<std::string> TargetCommand(std::vector<std::string> argv) {
    const char* emulator = std::getenv("OSKVEL_EMULATOR");
    if (!emulator || argv.empty()) return argv;
    // Under qemu-user /proc/self/exe is the emulated test binary itself.
    const uint16_t self = target_command_detail::ElfMachine("/proc/self/exe");
    if (self == 0 || target_command_detail::ElfMachine(argv[0]) != self) return argv;
    std::istringstream words(emulator);
    std::vector<std::string> prefix;
    for (std::string w; words >> w;) prefix.push_back(w);
    argv.insert(argv.begin(), prefix.begin(), prefix.end());
    return argv;
}
