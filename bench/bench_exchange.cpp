// One ReadProperty exchange and one whole sampling round over loopback, next to the floor: a
// bare UDP request/reply of the same sizes against the same responder design.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>

#include "BenchResponder.h"
#include "QuietStdout.h"
#include "framework/standin/BacnetClient.h"
#include "framework/standin/NullController.h"
#include "host/history_db/HistoryDb.h"
#include "host/process/StopSignal.h"
#include "host/run/HostController.h"
#include "host/run/RecordCache.h"
#include "host/run/TraceLog.h"
#include "oskvel.h"

namespace {

using bench::BenchResponder;

// The floor: the client's request bytes out, the responder's pre-encoded ACK back, on a plain
// blocking UDP socket.
void BM_FloorExchange(benchmark::State& state) {
    const std::vector<uint8_t> request = bench::RequestFrame(bench::kInstances[0], 0);
    BenchResponder responder(BenchResponder::Mode::Echo, bench::ReplyFrame(bench::kInstances[0], 0, bench::kValues[0]));
    const LoopbackSocket local("127.0.0.1", 0, 3000);
    const LoopbackSocket::Endpoint to = LoopbackSocket::To(responder.Port());
    uint8_t buf[2048];
    for (auto _ : state) {
        if (::sendto(local.Fd(), request.data(), request.size(), 0, to.Addr(), to.size) < 0 ||
            ::recv(local.Fd(), buf, sizeof buf, 0) <= 0) {
            state.SkipWithError("floor exchange failed");
            break;
        }
        benchmark::DoNotOptimize(buf[0]);
    }
    state.counters["request_bytes"] = static_cast<double>(request.size());
}

// The project's client: Send then Receive, the nine instances in turn.
void BM_ClientExchange(benchmark::State& state) {
    BenchResponder responder(BenchResponder::Mode::Codec);
    bacnet::ClientConfig config;
    config.address = "127.0.0.1";
    config.port = responder.Port();
    bacnet::ReadPropertyClient client(config);
    int i = 0;
    float value = 0.0f;
    for (auto _ : state) {
        if (!client.Send(0, bench::kInstances[i], 85, bacnet::kArrayAll) || !client.Receive(value)) {
            state.SkipWithError("client exchange failed");
            break;
        }
        benchmark::DoNotOptimize(value);
        i = i == 8 ? 0 : i + 1;
    }
}

// A whole round: oskvel::do_sample (nine exchanges, eleven flushed lines, RoundDone)
// without the pause, its lines going to /dev/null.
void DeviceRound(benchmark::State& state, const std::shared_ptr<QVXController>& controller) {
    BenchResponder responder(BenchResponder::Mode::Codec);
    oskvel device;
    Json::Value settings(Json::objectValue);
    settings["ip"] = "127.0.0.1";
    settings["port"] = responder.Port();
    device.Init(controller, 1, settings);
    const unsigned long before = responder.Answered();
    std::size_t rounds = 0;
    {
        QuietStdout quiet;
        for (auto _ : state) {
            device.do_sample();
            ++rounds;
        }
    }
    // A failed exchange ends a round early and would make it look cheap.
    if (responder.Answered() - before != 9 * rounds) state.SkipWithError("a round did not complete its nine exchanges");
}

void BM_DeviceRound(benchmark::State& state) { DeviceRound(state, std::make_shared<NullController>()); }

// The same round through the dev host's controller: the record goes to a history database in
// a fresh directory, and also to the record cache there (as --cache-dir has it) and to a trace
// (--trace) when asked. The writers' own threads are not timed, only what the device's thread
// waits for.
enum class Files { HistoryOnly, Cache, CacheAndTrace };
void HostControllerRound(benchmark::State& state, Files files) {
    char dir[] = "/tmp/oskvel-bench-db.XXXXXX";
    if (::mkdtemp(dir) == nullptr) {
        state.SkipWithError("cannot make a directory for the database");
        return;
    }
    const std::string path = std::string(dir) + "/history.db";
    {
        const host::Result<std::unique_ptr<host::HistoryDb>> held = host::HistoryDb::Open(path);
        if (!held) {
            state.SkipWithError(held.Problem().c_str());
            std::filesystem::remove_all(dir);
            return;
        }
        host::HistoryDb& db = **held;
        host::StopLatch latch;
        std::unique_ptr<host::RecordCache> cache;
        std::unique_ptr<host::TraceLog> trace;
        std::string refused;
        if (files != Files::HistoryOnly) {
            auto opened = host::RecordCache::Open(std::string(dir) + "/cache");
            if (opened) {
                cache = std::move(*opened);
            } else {
                refused = opened.Problem();
            }
        }
        if (refused.empty() && files == Files::CacheAndTrace) {
            auto opened = host::TraceLog::Open(std::string(dir) + "/trace.jsonl");
            if (opened) {
                trace = std::move(*opened);
            } else {
                refused = opened.Problem();
            }
        }
        if (refused.empty()) {
            auto controller = std::make_shared<host::HostController>(db, trace.get(), cache.get(),
                                                                     std::vector<uint32_t>{1}, 0, latch);
            DeviceRound(state, controller);
            const host::HistoryWriter::Outcome o =
                controller->FinishHistory(std::chrono::steady_clock::now() + std::chrono::seconds(30));
            if (o.unsaved + o.lost > 0) state.SkipWithError("the history did not take every record");
            controller.reset();
        } else {
            state.SkipWithError(refused.c_str());
        }
        const host::Result<host::Done> closed = db.Close();
        if (!closed) state.SkipWithError(("closing the database: " + closed.Problem()).c_str());
    }
    std::filesystem::remove_all(dir);
}

void BM_HostControllerRound(benchmark::State& state) { HostControllerRound(state, Files::HistoryOnly); }
void BM_HostControllerRoundCache(benchmark::State& state) { HostControllerRound(state, Files::Cache); }
void BM_HostControllerRoundCacheTrace(benchmark::State& state) { HostControllerRound(state, Files::CacheAndTrace); }

// The codec work of one exchange, no I/O: what the client and the responder add to the floor.
void BM_CodecClientSide(benchmark::State& state) {
    const std::vector<uint8_t> reply = bench::ReplyFrame(bench::kInstances[2], 7, bench::kValues[2]);
    for (auto _ : state) {
        bacnet::ReadPropertyRequest r;
        r.invokeId = 7;
        r.instance = bench::kInstances[2];
        r.property = bacnet::kPropertyPresentValue;
        uint8_t frame[bacnet::kMaxRequestFrame];
        benchmark::DoNotOptimize(bacnet::EncodeReadPropertyRequestFrame(frame, sizeof frame, r));
        const auto env = bacnet::DecodeEnvelope(bacnet::ByteSpan{reply.data(), reply.size()});
        benchmark::DoNotOptimize(bacnet::DecodeReadPropertyReply(env->apdu, 7));
    }
}

void BM_CodecResponderSide(benchmark::State& state) {
    const std::vector<uint8_t> request = bench::RequestFrame(bench::kInstances[2], 7);
    const bacnet::PresentValueLookup lookup = bench::ValueOf;
    for (auto _ : state) {
        const auto env = bacnet::DecodeEnvelope(bacnet::ByteSpan{request.data(), request.size()});
        uint8_t apdu[bacnet::kMaxAnswerApdu], frame[96];
        const bacnet::ReadPropertyAnswer answer = bacnet::AnswerReadProperty(env->apdu, lookup, apdu, sizeof apdu);
        benchmark::DoNotOptimize(
            bacnet::EncodeUnicastFrame(frame, sizeof frame, false, bacnet::ByteSpan{apdu, answer.size}));
    }
}

}  // namespace

BENCHMARK(BM_FloorExchange)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ClientExchange)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_DeviceRound)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_HostControllerRound)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_HostControllerRoundCache)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_HostControllerRoundCacheTrace)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_CodecClientSide)->Unit(benchmark::kNanosecond);
BENCHMARK(BM_CodecResponderSide)->Unit(benchmark::kNanosecond);

BENCHMARK_MAIN();
