// Runs a fuzz target's LLVMFuzzerTestOneInput over every file of the directories given, so the
// committed corpus and the kept crash inputs replay in the ordinary test build without libFuzzer.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size);

namespace fs = std::filesystem;

int main(int argc, char** argv) {
    // Every input is read before the first run: a target may change the working directory.
    std::vector<std::pair<std::string, std::vector<uint8_t>>> inputs;
    for (int i = 1; i < argc; ++i) {
        const fs::path dir = fs::absolute(argv[i]);
        std::error_code ec;
        if (!fs::is_directory(dir, ec)) continue;  // a target may have no kept crashes yet
        std::vector<fs::path> files;
        for (const auto& entry : fs::directory_iterator(dir)) {
            if (entry.is_regular_file() && entry.path().filename().string()[0] != '.') files.push_back(entry.path());
        }
        std::sort(files.begin(), files.end());
        for (const auto& f : files) {
            std::ifstream in(f, std::ios::binary);
            inputs.emplace_back(f.string(), std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {}));
        }
    }

    int passed = 0, failed = 0;
    for (const auto& input : inputs) {
        // Named first, so a sanitizer report that ends the process is tied to its file.
        std::fprintf(stderr, "replay %s\n", input.first.c_str());
        try {
            LLVMFuzzerTestOneInput(input.second.data(), input.second.size());
            ++passed;
        } catch (const std::exception& e) {
            ++failed;
            std::fprintf(stderr, "FAILED %s: %s\n", input.first.c_str(), e.what());
        } catch (...) {
            ++failed;
            std::fprintf(stderr, "FAILED %s: unknown exception\n", input.first.c_str());
        }
    }
    std::fprintf(stderr, "%d passed, %d failed\n", passed, failed);
    if (inputs.empty()) {
        std::fprintf(stderr, "no inputs found\n");
        return 1;
    }
    return failed == 0 ? 0 : 1;
}
