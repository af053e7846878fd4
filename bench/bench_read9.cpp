// bench_read9: the project's ReadProperty client timed the way the npm peer's read9.js times
// its own: warm-up rounds, then N rounds of the nine present-values read one after another,
// each read timed on its own. Prints one JSON line with the same fields. Loopback only.
// With --floor the same requests go out pre-encoded on a plain blocking UDP socket and any
// reply counts: the floor for that responder.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <regex>
#include <string>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include "bacnet/Envelope.h"
#include "bacnet/ReadProperty.h"
#include "framework/standin/BacnetClient.h"
#include "oskvel_facts.h"

namespace {

using Clock = std::chrono::steady_clock;

using oskvel_facts::kInstances;

// Status 2 marks a run that could not be set up, apart from the 1 that main returns when the
// opening pass misses a read.
[[noreturn]] void Die(const std::string& message) {
    std::fprintf(stderr, "bench_read9: %s\n", message.c_str());
    std::exit(2);
}

// Accepts the text only if strtoul consumed all of it: "20" gives 20, "20x" and "" end the
// program.
unsigned long Number(const char* text) {
    char* end = nullptr;
    const unsigned long v = std::strtoul(text, &end, 10);
    if (*text == '\0' || *end != '\0') Die(std::string("not a number: ") + text);
    return v;
}

// The p-th percentile as read9.js takes it: the element at ceil(p/100 * n) - 1.
double Percentile(const std::vector<double>& sorted, double p) {
    // `sorted` must be ascending. With nine values, p = 50 gives ceil(4.5) - 1 = 4, the fifth
    // value, and p = 90 gives ceil(8.1) - 1 = 8, the last. The clamp keeps p = 0 from giving index
    // -1.
    if (sorted.empty()) return NAN;
    const double at = std::ceil(p / 100.0 * static_cast<double>(sorted.size())) - 1.0;
    const std::size_t i = static_cast<std::size_t>(std::clamp(at, 0.0, static_cast<double>(sorted.size() - 1)));
    return sorted[i];
}

}  // namespace

int main(int argc, char** argv) {
    std::string target = "127.0.0.1:47808";
    unsigned long rounds = 1000, warmup = 20, maxSeconds = 120;
    bool floor = false;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        // Advances the loop's own `i`, so the value is consumed together with its option.
        auto next = [&]() -> const char* {
            if (i + 1 >= argc) Die("missing value after " + a);
            return argv[++i];
        };
        if (a == "--target") target = next();
        else if (a == "--rounds") rounds = Number(next());
        else if (a == "--warmup") warmup = Number(next());
        else if (a == "--max-seconds") maxSeconds = Number(next());
        else if (a == "--json") {
        }  // the JSON line is always printed
        else if (a == "--floor")
            floor = true;
        else Die("unknown argument " + a);
    }
    std::smatch m;
    if (!std::regex_match(target, m, std::regex(R"((127\.\d+\.\d+\.\d+):(\d+))")))
        Die("--target must be 127.x.y.z:PORT");

    bacnet::ClientConfig config;
    config.address = m[1];
    config.port = static_cast<uint16_t>(Number(m[2].str().c_str()));
    // The same one second that the floor's socket gets as its receive timeout below, so a lost
    // reply is waited for equally long in both modes.
    config.apduTimeoutMs = 1000;
    bacnet::ReadPropertyClient client(config);

    // The floor's socket and its nine pre-encoded requests.
    int fd = -1;
    sockaddr_in to{};
    std::vector<std::vector<uint8_t>> frames;
    if (floor) {
        fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        timeval tv{1, 0};
        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        to.sin_family = AF_INET;
        to.sin_port = htons(config.port);
        if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
            ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0 ||
            ::inet_pton(AF_INET, config.address.c_str(), &to.sin_addr) != 1) {
            Die("cannot open the floor's socket");
        }
        // Encoded before any timing, so the floor's reads carry no codec work. Frame i belongs to
        // kInstances[i]; `read` relies on that order.
        for (int i = 0; i < 9; ++i) {
            bacnet::ReadPropertyRequest r;
            r.invokeId = static_cast<uint8_t>(i);
            r.instance = static_cast<uint32_t>(kInstances[i]);
            r.property = bacnet::kPropertyPresentValue;
            std::vector<uint8_t> frame(bacnet::kMaxRequestFrame);
            // The buffer starts at the maximum size and shrinks to the length the encoder
            // returned, since the size of the vector is what gets sent.
            frame.resize(bacnet::EncodeReadPropertyRequestFrame(frame.data(), frame.size(), r));
            frames.push_back(frame);
        }
    }
    // One read in either mode, true on success. With --floor `value` is left untouched, because
    // the reply is not decoded.
    auto read = [&](uint32_t instance, float& value) {
        if (!floor) return client.Send(0, instance, 85, 0xFFFFFFFFu) && client.Receive(value);
        // Turns an instance back into its place in the table, which holds only while the instances
        // ascend in steps of 3: the first plus 6 gives 6 / 3 = 2.
        const std::vector<uint8_t>& frame = frames[(instance - kInstances[0]) / 3];
        uint8_t buf[2048];
        return ::sendto(fd, frame.data(), frame.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to) > 0 &&
               ::recv(fd, buf, sizeof buf, 0) > 0;
    };

    // An untimed pass over the nine points. Its count alone decides the exit status.
    int good = 0;
    for (uint32_t instance : kInstances) {
        float v = 0;
        if (read(instance, v)) ++good;
    }
    // Results are ignored here; a failed warm-up read is neither counted nor reported.
    for (unsigned long r = 0; r < warmup; ++r)
        for (uint32_t instance : kInstances) {
            float v = 0;
            read(instance, v);
        }

    std::vector<double> rtt, roundNs;
    // Reserved up front so that no push_back has to reallocate in the middle of a timed round.
    rtt.reserve(rounds * 9);
    roundNs.reserve(rounds);
    unsigned long errors = 0, done = 0;
    const Clock::time_point start = Clock::now();
    const Clock::time_point deadline = start + std::chrono::seconds(maxSeconds);
    // The deadline is looked at only between rounds, so a round once begun is finished and `done`
    // counts whole rounds.
    for (; done < rounds && Clock::now() < deadline; ++done) {
        const Clock::time_point r0 = Clock::now();
        for (uint32_t instance : kInstances) {
            float v = 0;
            const Clock::time_point t0 = Clock::now();
            if (read(instance, v)) {
                // Only successful reads enter `rtt`. The time of a failed one, timeout included,
                // still shows in its round's total and in the wall time.
                rtt.push_back(std::chrono::duration<double, std::nano>(Clock::now() - t0).count());
            } else {
                ++errors;
            }
        }
        roundNs.push_back(std::chrono::duration<double, std::nano>(Clock::now() - r0).count());
    }
    // Taken before the sorting, which would otherwise lower the reads per second.
    const double wall = std::chrono::duration<double, std::nano>(Clock::now() - start).count();
    // Percentile needs ascending order, and the minimum and maximum are read from the two ends.
    std::sort(rtt.begin(), rtt.end());
    std::sort(roundNs.begin(), roundNs.end());
    auto us = [](double ns) { return ns / 1000.0; };
    // Times are kept in nanoseconds and printed in microseconds. The rate scales back to seconds:
    // 9000 good reads in 180000000 ns print as 50000 reads per second.
    std::printf(
        "{\"lib\":\"%s\",\"target\":\"%s\",\"rounds\":%lu,\"reads_ok\":%zu,"
        "\"errors\":%lu,\"rp_median_us\":%.2f,\"rp_p90_us\":%.2f,\"rp_p99_us\":%.2f,\"rp_min_us\":%.2f,"
        "\"rp_max_us\":%.2f,\"round9_median_us\":%.2f,\"reads_per_s\":%.0f}\n",
        floor ? "bare UDP floor" : "oskvel bacnet::ReadPropertyClient", target.c_str(), done, rtt.size(), errors,
        us(Percentile(rtt, 50)), us(Percentile(rtt, 90)), us(Percentile(rtt, 99)), rtt.empty() ? NAN : us(rtt.front()),
        rtt.empty() ? NAN : us(rtt.back()), us(Percentile(roundNs, 50)),
        wall > 0 ? static_cast<double>(rtt.size()) / wall * 1e9 : 0.0);
    // Errors in the timed rounds appear only in the JSON line and do not change the status.
    return good == 9 ? 0 : 1;
}
