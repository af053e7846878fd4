// bench_floor: the physical limit of a UDP request/reply on loopback, with nothing of the project
// in it: a client thread and an echo thread in one process, 17-byte requests, 23-byte replies.
//   single:  one request in flight, client and echo on one CPU (sendto + recv, recvfrom + sendto)
//   two:     the same, client and echo on two CPUs
//   batched: BATCH requests in flight, one CPU, sendmmsg + recvmmsg on both sides
// Each mode runs REPETITIONS times, the modes interleaved in a new order each repetition. One
// line per run: the wall time, the process's CPU time and the client thread's CPU time per exchange.
//   bench_floor --cpus A[,B] [--exchanges N] [--batch B] [--repetitions R]
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include "os/UniqueFd.h"

namespace {

// Appends the text of errno when it is non-zero, so a caller whose failure is not a system call's
// must have left errno at 0. It exits the whole process with status 2, whichever thread calls it.
[[noreturn]] void Die(const std::string& message) {
    std::fprintf(stderr, "bench_floor: %s%s%s\n", message.c_str(), errno ? ": " : "",
                 errno ? std::strerror(errno) : "");
    std::exit(2);
}

// strtoul reports overflow only through errno, which is why errno is cleared first. The end
// pointer catches trailing text: "64" gives 64, while "64x" stops at the x and is refused, as is
// an empty string.
unsigned long Number(const std::string& text) {
    char* end = nullptr;
    errno = 0;
    const unsigned long v = std::strtoul(text.c_str(), &end, 10);
    if (text.empty() || *end != '\0' || errno != 0) Die("not a number: " + text);
    return v;
}

// Binds the calling thread, so each thread has to call it for itself. The pthread call returns its
// error code instead of setting errno; storing it there lets Die print the reason.
void Pin(int cpu) {
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    errno = pthread_setaffinity_np(pthread_self(), sizeof set, &set);
    if (errno != 0) Die("cannot pin a thread to CPU " + std::to_string(cpu));
    errno = 0;
}

// Nanoseconds on the given clock. The seconds are widened before the multiplication: 2 s and 5 ns
// give 2000000005.
long long Now(clockid_t clock) {
    timespec t{};
    ::clock_gettime(clock, &t);
    return static_cast<long long>(t.tv_sec) * 1000000000LL + t.tv_nsec;
}

// Binds to port 0, so the kernel picks a free port, and getsockname reads the choice back into
// `bound` for the peer to connect to. The caller owns the returned descriptor.
os::UniqueFd BoundSocket(sockaddr_in& bound) {
    os::UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    timeval tv{2, 0};  // a lost datagram ends the run instead of hanging it
    if (!fd || ::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&a), &len) != 0 ||
        ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0) {
        Die("cannot open a loopback socket");
    }
    bound = a;
    return fd;
}

constexpr std::size_t kRequest = 17, kReply = 23, kMaxBatch = 256;
constexpr unsigned char kStop = 0xff;  // a one-byte datagram ends the echo thread

// Answers every request with a reply of its own size; batched, as many as one call brings.
void Echo(int fd, bool batched) {
    // Each slot of 64 bytes is larger than a 17-byte request, so no request is cut short.
    unsigned char in[kMaxBatch][64];
    unsigned char reply[kReply] = {0x81, 0x0a, 0x00, 0x17, 0x01, 0x00, 0x30};
    sockaddr_in from[kMaxBatch];
    iovec inIov[kMaxBatch], outIov[kMaxBatch];
    mmsghdr inMsg[kMaxBatch], outMsg[kMaxBatch];
    for (;;) {
        if (!batched) {
            sockaddr_in f{};
            socklen_t len = sizeof f;
            const ssize_t n = ::recvfrom(fd, in[0], sizeof in[0], 0, reinterpret_cast<sockaddr*>(&f), &len);
            if (n < 0 && errno == EINTR) continue;
            // The socket's 2 s receive timeout lands here too: an echo thread left without
            // requests that long ends the process.
            if (n < 0) Die("echo: recvfrom");
            // Length and value are both checked; a request is 17 bytes long and so can't be taken
            // for the stop datagram.
            if (n == 1 && in[0][0] == kStop) return;
            ::sendto(fd, reply, sizeof reply, 0, reinterpret_cast<sockaddr*>(&f), len);
            continue;
        }
        // The headers are rebuilt before each call because recvmmsg writes into them: the sender's
        // address length and the datagram's length.
        std::memset(inMsg, 0, sizeof inMsg);
        for (std::size_t i = 0; i < kMaxBatch; ++i) {
            inIov[i] = {in[i], sizeof in[i]};
            inMsg[i].msg_hdr.msg_iov = &inIov[i];
            inMsg[i].msg_hdr.msg_iovlen = 1;
            inMsg[i].msg_hdr.msg_name = &from[i];
            inMsg[i].msg_hdr.msg_namelen = sizeof from[i];
        }
        // MSG_WAITFORONE blocks only until the first datagram, then takes what is already queued.
        // Without it the call would wait for all 256 slots to fill.
        const int got = ::recvmmsg(fd, inMsg, kMaxBatch, MSG_WAITFORONE, nullptr);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) Die("echo: recvmmsg");
        bool stop = false;
        unsigned int out = 0;
        std::memset(outMsg, 0, sizeof outMsg);
        for (int i = 0; i < got; ++i) {
            if (inMsg[i].msg_len == 1 && in[i][0] == kStop) {
                // Only noted here, so that requests which came in the same call are still answered
                // before the thread returns.
                stop = true;
                continue;
            }
            // `out` runs separately from `i` to keep the replies contiguous. If three datagrams
            // arrive and the second is the stop, replies 0 and 1 go to senders 0 and 2. All of
            // them share the one reply buffer, which is only read.
            outIov[out] = {reply, sizeof reply};
            outMsg[out].msg_hdr.msg_iov = &outIov[out];
            outMsg[out].msg_hdr.msg_iovlen = 1;
            outMsg[out].msg_hdr.msg_name = &from[i];
            outMsg[out].msg_hdr.msg_namelen = inMsg[i].msg_hdr.msg_namelen;
            ++out;
        }
        // sendmmsg may accept fewer messages than asked, so the loop resumes after the last one
        // sent.
        for (unsigned int sent = 0; sent < out;) {
            const int n = ::sendmmsg(fd, outMsg + sent, out - sent, 0);
            if (n <= 0) break;
            sent += static_cast<unsigned int>(n);
        }
        if (stop) return;
    }
}

// Nanoseconds per exchange, not totals.
struct Run {
    double wallNs = 0, cpuNs = 0, clientCpuNs = 0;
};

// Runs one mode from fresh sockets to a joined echo thread. `batch` must be 1 to kMaxBatch, since
// it divides the exchange count and bounds the arrays; main checks this. Both sockets are bound
// before the thread starts, so a request sent before the echo thread is running waits in its
// socket's queue.
Run Measure(const std::string& mode, int clientCpu, int echoCpu, unsigned long exchanges, unsigned int batch) {
    const bool batched = mode == "batched";
    sockaddr_in echoAddr{}, clientAddr{};
    const os::UniqueFd echoSocket = BoundSocket(echoAddr);
    const os::UniqueFd client = BoundSocket(clientAddr);
    const int fd = client.get();
    std::thread echo([&] {
        Pin(echoCpu);
        Echo(echoSocket.get(), batched);
    });
    Pin(clientCpu);
    // Connecting fixes the peer, so the sends need no address and the kernel delivers only
    // datagrams from the echo socket.
    if (::connect(fd, reinterpret_cast<sockaddr*>(&echoAddr), sizeof echoAddr) != 0) Die("connect");
    unsigned char request[kRequest] = {0x81, 0x0a, 0x00, 0x11, 0x01, 0x04, 0x02, 0x05, 0x01, 0x0c};
    unsigned char replies[kMaxBatch][64];
    iovec reqIov[kMaxBatch], repIov[kMaxBatch];
    mmsghdr reqMsg[kMaxBatch], repMsg[kMaxBatch];
    std::memset(reqMsg, 0, sizeof reqMsg);
    std::memset(repMsg, 0, sizeof repMsg);
    // Filled once for the whole run: every request points at the same bytes, and each reply slot
    // is simply overwritten by the next batch.
    for (std::size_t i = 0; i < kMaxBatch; ++i) {
        reqIov[i] = {request, sizeof request};
        reqMsg[i].msg_hdr.msg_iov = &reqIov[i];
        reqMsg[i].msg_hdr.msg_iovlen = 1;
        repIov[i] = {replies[i], sizeof replies[i]};
        repMsg[i].msg_hdr.msg_iov = &repIov[i];
        repMsg[i].msg_hdr.msg_iovlen = 1;
    }
    auto one = [&] {
        for (;;) {
            if (::send(fd, request, sizeof request, 0) < 0 && errno != EINTR) Die("send");
            ssize_t n;
            do n = ::recv(fd, replies[0], sizeof replies[0], 0);
            while (n < 0 && errno == EINTR);
            if (n < 0) Die("no reply within 2 s");
            return;
        }
    };
    // Sends the full batch before reading anything, so up to `batch` requests are in flight at
    // once. Both loops count messages, because either call may handle only part of the batch.
    auto many = [&] {
        for (unsigned int sent = 0; sent < batch;) {
            const int n = ::sendmmsg(fd, reqMsg + sent, batch - sent, 0);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) Die("sendmmsg");
            sent += static_cast<unsigned int>(n);
        }
        for (unsigned int got = 0; got < batch;) {
            const int n = ::recvmmsg(fd, repMsg + got, batch - got, MSG_WAITFORONE, nullptr);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) Die("no batch reply within 2 s");
            got += static_cast<unsigned int>(n);
        }
    };
    // Rounded up to whole batches: 100000 exchanges at 64 a batch make 1563 calls, which is 100032
    // exchanges.
    const unsigned long calls = batched ? (exchanges + batch - 1) / batch : exchanges;
    // A twentieth of the calls, but at least ten: 1563 calls warm up with 78, 100 calls with 10.
    for (unsigned long i = 0; i < std::max(calls / 20, 10UL); ++i) batched ? many() : one();  // warm-up
    // The process clock covers both threads, the thread clock only this one. Thread creation,
    // pinning and warm-up are over by now and stay out of the figures.
    const long long w0 = Now(CLOCK_MONOTONIC), p0 = Now(CLOCK_PROCESS_CPUTIME_ID), t0 = Now(CLOCK_THREAD_CPUTIME_ID);
    for (unsigned long i = 0; i < calls; ++i) batched ? many() : one();
    const long long w1 = Now(CLOCK_MONOTONIC), p1 = Now(CLOCK_PROCESS_CPUTIME_ID), t1 = Now(CLOCK_THREAD_CPUTIME_ID);
    // Sent after the last clock reading, so shutting down is not timed. The join must come before
    // the return, which closes the socket the echo thread reads.
    const unsigned char stop = kStop;
    ::send(fd, &stop, 1, 0);
    echo.join();
    // Divides by the exchanges really made, including those added by rounding up to whole batches.
    const double done = static_cast<double>(batched ? calls * batch : calls);
    Run r;
    r.wallNs = static_cast<double>(w1 - w0) / done;
    r.cpuNs = static_cast<double>(p1 - p0) / done;
    r.clientCpuNs = static_cast<double>(t1 - t0) / done;
    return r;
}

}  // namespace

int main(int argc, char** argv) {
    int cpuA = -1, cpuB = -1;
    unsigned long exchanges = 100000, repetitions = 5, batch = 64;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        // Moves the outer loop's `i` past the value, so the value is not then read as an option.
        auto next = [&]() -> std::string {
            if (i + 1 >= argc) Die("missing value after " + a);
            return argv[++i];
        };
        if (a == "--cpus") {
            const std::string v = next();
            const auto comma = v.find(',');
            // With no comma, find gives npos and substr takes the whole text: "2" sets only cpuA,
            // "2,3" sets both.
            cpuA = static_cast<int>(Number(v.substr(0, comma)));
            cpuB = comma == std::string::npos ? -1 : static_cast<int>(Number(v.substr(comma + 1)));
        } else if (a == "--exchanges") {
            exchanges = Number(next());
        } else if (a == "--batch") {
            batch = Number(next());
        } else if (a == "--repetitions") {
            repetitions = Number(next());
        } else {
            Die("unknown argument " + a);
        }
    }
    if (cpuA < 0) Die("--cpus A[,B] is needed");
    if (batch < 1 || batch > kMaxBatch) Die("--batch must be 1 to " + std::to_string(kMaxBatch));
    if (exchanges < 1 || repetitions < 1) Die("--exchanges and --repetitions must be at least 1");
    std::vector<std::string> modes = {"single", "batched"};
    // "two" needs a second CPU that differs from the first; otherwise it would repeat "single".
    if (cpuB >= 0 && cpuB != cpuA) modes.push_back("two");
    // A fixed seed, so repeated runs of the same program go through the modes in the same order.
    std::mt19937 order(12345);
    for (unsigned long rep = 1; rep <= repetitions; ++rep) {
        std::shuffle(modes.begin(), modes.end(), order);
        for (const std::string& mode : modes) {
            // The first field of /proc/loadavg, read just before the run as a hint of other work
            // on the machine. It stays empty if the file can't be read; the width of 63 leaves
            // room for the terminator.
            char load[64] = "";
            if (FILE* f = std::fopen("/proc/loadavg", "r")) {
                if (std::fscanf(f, "%63s", load) != 1) load[0] = '\0';
                std::fclose(f);
            }
            const Run r = Measure(mode, cpuA, mode == "two" ? cpuB : cpuA, exchanges, static_cast<unsigned int>(batch));
            std::printf("mode=%s rep=%lu exchanges=%lu batch=%lu wall_ns=%.1f cpu_ns=%.1f client_cpu_ns=%.1f load=%s\n",
                        mode.c_str(), rep, exchanges, mode == "batched" ? batch : 1UL, r.wallNs, r.cpuNs, r.clientCpuNs,
                        load);
            // Lets each result reach a pipe or file as soon as its run ends.
            std::fflush(stdout);
        }
    }
    return 0;
}
