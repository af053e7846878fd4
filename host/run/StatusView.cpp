// The status block: counting states and causes, and putting the block where it is watched.
#include "host/run/StatusView.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <utility>

#include "host/files/OutputFile.h"
#include "host/process/HostMessage.h"
#include "host/record/DevicePeriod.h"
#include "text/DeviceText.h"

namespace host {

namespace {

// Turns device states and run counters into a text block and delivers it on a schedule. A worker
// calls Tick, which waits until next_ is reached, builds the block through Block and StatusBlock,
// then sends it to the terminal footer or the message output and to the file. Start-up progress
// comes in through two atomics, while next_ and fileRefusals_ have no lock. Stop therefore ends
// the worker before it uses the latter and writes the last block.
constexpr std::size_t kCauseLines = 5;
constexpr std::size_t kSlowest = 3;

using Kind = SilenceWatch::DeviceState::Kind;

// "4 ms" below a second, "16.2 s" above.
std::string RoundTime(std::chrono::steady_clock::duration d) {
    const double s = std::chrono::duration<double>(d).count();
    char text[32];
    // The unit is chosen on the unrounded seconds: 0.0042 gives "4 ms", 16.23 gives "16.2 s", and
    // exactly 1.0 already takes the second form.
    if (s < 1.0) {
        std::snprintf(text, sizeof text, "%.0f ms", s * 1000.0);
    } else {
        std::snprintf(text, sizeof text, "%.1f s", s);
    }
    return text;
}

std::string Count(std::size_t n, const char* what) { return std::to_string(n) + " " + what; }

// A message line for each line of the block, written in one piece.
std::string Prefixed(const std::string& block) {
    std::string text;
    // A closing newline opens no empty line after it: "a\nb\n" gives two message lines, and so
    // does "a\nb".
    for (std::size_t at = 0; at < block.size();) {
        std::size_t end = block.find('\n', at);
        if (end == std::string::npos) end = block.size();
        text += "oskvel-host: " + block.substr(at, end - at) + "\n";
        at = end + 1;
    }
    return text;
}

// " (device 3)", " (devices 1, 2, 4, 5, 7 and 3 more)".
std::string Named(const std::vector<uint32_t>& ids) {
    constexpr std::size_t kNamed = 5;
    std::string text = ids.size() == 1 ? " (device " : " (devices ";
    for (std::size_t i = 0; i < ids.size() && i < kNamed; ++i) text += (i ? ", " : "") + std::to_string(ids[i]);
    if (ids.size() > kNamed) text += " and " + std::to_string(ids.size() - kNamed) + " more";
    return text + ")";
}

}  // namespace

std::string StatusBlock(const std::string& head, const StatusFacts& facts,
                        const std::vector<SilenceWatch::DeviceState>& devices) {
    std::size_t count[static_cast<std::size_t>(Kind::Silent) + 1] = {};
    std::size_t failingSilent = 0;
    std::map<std::string, std::vector<uint32_t>> causes;  // by cause, its devices by id
    std::vector<const SilenceWatch::DeviceState*> timed;
    for (const SilenceWatch::DeviceState& d : devices) {
        ++count[static_cast<std::size_t>(d.kind)];
        if (d.kind == Kind::Failing && d.silent) ++failingSilent;
        if (d.kind == Kind::Failing) causes[d.failure].push_back(d.id);
        // Only a device whose rounds still complete has a round time to show: a silent or
        // failing one's last is history.
        if (d.roundTimed && (d.kind == Kind::Publishing || d.kind == Kind::Slow)) timed.push_back(&d);
    }
    for (auto& c : causes) std::sort(c.second.begin(), c.second.end());

    const long seconds = static_cast<long>(std::chrono::duration_cast<std::chrono::seconds>(facts.elapsed).count());
    std::string block = head + " after " + std::to_string(seconds) + " s, " + Count(facts.configured, "device(s)");
    if (facts.starting) block += ", " + std::to_string(facts.started) + " started";
    const auto of = [&count](Kind k) { return count[static_cast<std::size_t>(k)]; };
    block += ": " + Count(of(Kind::Publishing), "publishing") + ", " + Count(of(Kind::Slow), "slow") + ", " +
             Count(of(Kind::Failing), "failing");
    if (failingSilent > 0) {
        block += " (" + std::to_string(failingSilent) + " of them for " + std::to_string(kSilentAfter.count()) +
                 " s or more)";
    }
    block += ", " + Count(of(Kind::Silent), "silent");
    if (of(Kind::Waiting) > 0) block += ", " + Count(of(Kind::Waiting), "waiting for a first record");
    if (facts.withoutIp > 0) block += ", " + Count(facts.withoutIp, "without \"ip\"");
    block += "\n";

    // The most common causes first; among equals, in the order of their words.
    std::vector<std::pair<std::string, std::vector<uint32_t>>> byCount(causes.begin(), causes.end());
    std::stable_sort(byCount.begin(), byCount.end(),
                     [](const auto& a, const auto& b) { return a.second.size() > b.second.size(); });
    std::vector<uint32_t> others;
    for (std::size_t i = 0; i < byCount.size(); ++i) {
        const std::vector<uint32_t>& ids = byCount[i].second;
        if (i < kCauseLines) {
            block += "  last failure of " + std::to_string(ids.size()) + Named(ids) + ": " +
                     TerminalText(byCount[i].first) + "\n";
        } else {
            others.insert(others.end(), ids.begin(), ids.end());
        }
    }
    if (byCount.size() > kCauseLines) {
        std::sort(others.begin(), others.end());
        block += "  last failure of " + std::to_string(others.size()) + Named(others) + ": " +
                 Count(byCount.size() - kCauseLines, "other cause(s)") + "\n";
    }

    block += "  records: " + std::to_string(facts.saved) + " saved, " + std::to_string(facts.lost) + " lost\n";

    const std::size_t shown = std::min(kSlowest, timed.size());
    std::partial_sort(
        timed.begin(), timed.begin() + static_cast<std::ptrdiff_t>(shown), timed.end(),
        [](const auto* a, const auto* b) { return a->round > b->round || (a->round == b->round && a->id < b->id); });
    block += "  slowest rounds:";
    if (shown == 0) block += " none yet";
    for (std::size_t i = 0; i < shown; ++i) {
        block += std::string(i == 0 ? " " : ", ") + "device " + std::to_string(timed[i]->id) + " " +
                 RoundTime(timed[i]->round);
    }
    block += "\n";
    return block;
}

// fileRefusals_ reads the member file_, not the moved-from parameter, which works because file_ is
// declared before it. The first block is due one whole interval after `start`.
StatusView::StatusView(SilenceWatch& watch, Counts counts, StatusFacts facts, Clock::time_point start,
                       Clock::duration every, bool toStderr, std::string file)
    : watch_(watch),
      counts_(std::move(counts)),
      facts_(facts),
      start_(start),
      every_(every),
      toStderr_(toStderr),
      footer_(toStderr && StderrOwnTerminal()),
      file_(std::move(file)),
      next_(start + every),
      fileRefusals_("status file " + file_) {}

StatusView::~StatusView() { worker_.reset(); }

void StatusView::Started(std::size_t started, bool starting) {
    started_.store(started);
    starting_.store(starting);
}

void StatusView::StartThread() {
    // A block is due at most a tick late.
    const auto tick =
        std::clamp<Clock::duration>(every_, std::chrono::milliseconds(10), std::chrono::milliseconds(250));
    worker_ = PeriodicWorker::Every(
        std::chrono::duration_cast<std::chrono::milliseconds>(tick), [this] { Tick(); }, "the status view's thread");
}

void StatusView::Stop() {
    worker_.reset();
    if (footer_) KeepFooter();
}

void StatusView::Final(uint64_t saved, uint64_t lost) {
    if (!file_.empty()) {
        ToFile(Block("stopped", Clock::now(), [saved, lost](uint64_t& s, uint64_t& l) {
            s = saved;
            l = lost;
        }));
    }
    fileRefusals_.End();
}

std::string StatusView::Block(const std::string& head, Clock::time_point now, const Counts& counts) {
    StatusFacts f = facts_;
    f.elapsed = now - start_;
    f.started = started_.load();
    f.starting = starting_.load();
    counts(f.saved, f.lost);
    return StatusBlock(head, f, watch_.Snapshot(now));
}

void StatusView::Tick() {
    const Clock::time_point now = Clock::now();
    if (now < next_) return;
    // A late tick brings no burst of blocks after it; nor does an S below a tick.
    next_ += every_;
    if (next_ <= now) next_ = now + every_;
    const std::string block = Block("status", now, counts_);
    if (footer_) {
        ShowFooter(Prefixed(block), StderrColumns());
    } else if (toStderr_) {
        std::string text = Prefixed(block);
        // One message of several lines, so that no other line comes between them.
        text.erase(0, std::strlen("oskvel-host: "));
        text.pop_back();
        PrintMessage(text);
    }
    if (!file_.empty()) ToFile(block);
}

Result<Done> WriteStatusFile(const std::string& file, const std::string& block) {
    // Rewritten every few seconds and read by a person: not worth a sync each time.
    return ReplaceFile(file, block, false);
}

void StatusView::ToFile(const std::string& block) {
    const Result<Done> written = WriteStatusFile(file_, block);
    if (written) {
        fileRefusals_.End();
    } else {
        fileRefusals_.Failed(written.Problem());
    }
}

}  // namespace host
