#include "capture/capture.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <vector>

#include "capture/packet_runs.h"
#include "capture/record_buffer.h"
#include "platform/capture_file.h"
#include "platform/debug_output.h"

namespace tavim::capture {
namespace {

// What may wait for the writer; past it, packets are dropped. Descriptions
// and totals never are (they are few and small).
constexpr std::size_t kBufferBytes = 8u << 20;
// The writer wakes by itself this often while packets come, so recorders
// need not wake it: a wake-up from a device's thread costs that thread more
// than the recording itself. Only when half the room is used (the writer is
// behind) or the first packet after a quiet spell comes does a recorder wake
// it.
constexpr std::chrono::milliseconds kWriterPeriod{20};
// The writer lays blocks out and writes them this much at a time.
constexpr std::size_t kLayoutBytes = 256u << 10;

uint64_t nowMicroseconds() {
    using namespace std::chrono;
    return static_cast<uint64_t>(duration_cast<microseconds>(system_clock::now().time_since_epoch()).count());
}

bool caseEqualPrefix(const std::string& text, const char* prefix) {
    std::size_t i = 0;
    for (; prefix[i] != 0; ++i) {
        if (i >= text.size()) return false;
        char c = text[i];
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
        char p = prefix[i];
        if (p >= 'a' && p <= 'z') p = static_cast<char>(p - 'a' + 'A');
        if (c != p) return false;
    }
    return true;
}

// The length of the whole blocks at the start of bytes.
std::size_t wholeBlocks(const uint8_t* bytes, std::size_t count) {
    std::size_t at = 0;
    while (count - at >= 12) {
        uint32_t length = 0;
        std::memcpy(&length, bytes + at + 4, 4);
        if (length < 12 || length > count - at) break;
        at += length;
    }
    return at;
}

}  // namespace

class Capture {
public:
    static Capture& instance() {
        // Never destroyed: a device may record until the process ends.
        static Capture* const capture = new Capture();
        return *capture;
    }

    StartResult start(const std::string& path, std::string* error);
    bool stop();
    void attach(Source& source);
    void detach(Source& source);
    void record(Source& source, Direction direction, const uint8_t* bytes, std::size_t count, uint64_t when);
    void recordRun(Source& source, Direction direction, const Source::ViewArray& views, std::size_t count,
                   uint64_t when);
    bool running() const { return running_.load(std::memory_order_relaxed); }
    void holdWriter(bool held) {
        std::lock_guard<std::mutex> lock(mutex_);
        held_ = held;
        wake_.notify_all();
    }
    void setBufferBytes(std::size_t bytes) {
        std::lock_guard<std::mutex> lock(mutex_);
        nextBufferBytes_ = bytes == 0 ? kBufferBytes : bytes;
    }

private:
    // How the writer waits, so a recorder wakes it only when it must: after
    // a quiet spell, for the first packet; else for its period to pass, or
    // for half the room to fill.
    enum class Waiting { no, forRecords, forPeriod };

    void writerLoop();
    // One write of what waits; false when it failed (mutex_ not held).
    bool writeOut(const uint8_t* bytes, std::size_t count, std::string* error);
    // The blocks of a batch of packet runs, laid out a piece at a time in
    // the writer's own room and written (mutex_ not held).
    bool writePackets(const uint8_t* runs, std::size_t count, std::string* error);
    // With mutex_ held: the source's interface in this capture, its
    // description queued first when it is new here.
    uint32_t interfaceOf(Source& source);
    // With mutex_ held: true when the writer must be woken (after unlock).
    bool writerWantedLocked();
    // With mutex_ held: one packet of the source's interface id laid out in
    // the buffer, or dropped and counted when it does not fit.
    void recordLocked(Source& source, uint32_t id, Direction direction, const uint8_t* bytes, std::size_t count,
                      uint64_t when);

    std::mutex startStop_;  // one start or stop at a time
    std::mutex mutex_;      // everything below
    std::condition_variable wake_;
    std::atomic<bool> running_{false};
    bool accepting_ = false;  // false once the writer failed or stop began
    bool stopping_ = false;
    bool failed_ = false;     // the writer ended on a write error
    bool held_ = false;
    Waiting waiting_ = Waiting::no;
    std::size_t nextBufferBytes_ = kBufferBytes;
    std::size_t wakeBytes_ = kBufferBytes / 2;
    uint64_t session_ = 0;
    uint32_t interfaces_ = 0;
    std::vector<uint64_t> dropped_;   // per interface, this capture
    std::vector<Source*> sources_;    // every open device
    // Interface descriptions (few, never dropped), and the packets, which
    // wait in fixed room. The writer writes the first of a batch before the
    // second, so a description precedes its packets.
    std::vector<uint8_t> control_;
    std::vector<uint8_t> controlBatch_;
    RecordBuffer packets_;
    // The writer's: where blocks are laid out before they are written. Small,
    // so it stays in the writer's cache from one write to the next; a block
    // larger than it gets room of its own.
    std::unique_ptr<uint8_t[]> layout_;
    std::size_t layoutBytes_ = 0;
    std::string path_;
    platform::CaptureFile file_;
    std::thread writer_;
};

StartResult Capture::start(const std::string& path, std::string* error) {
    std::lock_guard<std::mutex> serial(startStop_);
    if (running_.load()) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (!failed_) return StartResult::busy;
        }
        // The one before ended on a write error: its writer is gone.
        writer_.join();
        running_.store(false);
    }
    platform::CaptureFile file;
    if (!file.open(path, &isOurCapture, error)) return StartResult::refused;
    const auto header = sectionHeaderBlock(kUserApplication);
    if (!file.write(header.data(), header.size(), error)) return StartResult::refused;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (layout_ == nullptr) {
            layout_.reset(new (std::nothrow) uint8_t[kLayoutBytes]);
            layoutBytes_ = layout_ != nullptr ? kLayoutBytes : 0;
        }
        if (!packets_.reset(nextBufferBytes_) || layout_ == nullptr) {
            if (error != nullptr) *error = "no memory for the capture's buffer";
            return StartResult::noThread;
        }
        file_.close();
        file_.swap(file);
        path_ = path;
        ++session_;
        interfaces_ = 0;
        dropped_.clear();
        control_.clear();
        stopping_ = false;
        failed_ = false;
        waiting_ = Waiting::no;
        wakeBytes_ = nextBufferBytes_ / 2;
        accepting_ = true;
        // The devices open now get their interfaces at once.
        for (Source* s : sources_) interfaceOf(*s);
    }
    try {
        writer_ = std::thread(&Capture::writerLoop, this);
    } catch (const std::system_error&) {
        std::lock_guard<std::mutex> lock(mutex_);
        accepting_ = false;
        packets_.clear();
        control_.clear();
        file_.close();
        if (error != nullptr) *error = "no thread for the capture's writer";
        return StartResult::noThread;
    }
    running_.store(true);
    return StartResult::started;
}

bool Capture::stop() {
    std::lock_guard<std::mutex> serial(startStop_);
    if (!running_.load()) return false;
    bool failed = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        failed = failed_;
        accepting_ = false;
        stopping_ = true;
        wake_.notify_all();
    }
    // The writer writes everything that waits, then ends.
    writer_.join();
    std::lock_guard<std::mutex> lock(mutex_);
    if (!failed && !failed_) {
        // Each interface's total of dropped messages closes the file.
        std::vector<uint8_t> totals;
        const uint64_t now = nowMicroseconds();
        for (uint32_t i = 0; i < interfaces_; ++i) {
            const auto block = interfaceStatisticsBlock(i, now, dropped_[i]);
            totals.insert(totals.end(), block.begin(), block.end());
        }
        std::string error;
        if (!writeOut(totals.data(), totals.size(), &error))
            platform::debugOutput(("tavim: capture to " + path_ + ": no totals written: " + error).c_str());
    }
    file_.close();
    packets_.clear();
    control_.clear();
    running_.store(false);
    return true;
}

void Capture::attach(Source& source) {
    std::lock_guard<std::mutex> lock(mutex_);
    sources_.push_back(&source);
    if (accepting_) interfaceOf(source);
}

void Capture::detach(Source& source) {
    std::lock_guard<std::mutex> lock(mutex_);
    sources_.erase(std::remove(sources_.begin(), sources_.end(), &source), sources_.end());
}

uint32_t Capture::interfaceOf(Source& source) {
    if (source.session_ != session_) {
        source.session_ = session_;
        source.interfaceId_ = interfaces_++;
        source.dropsPending_ = 0;
        dropped_.push_back(0);
        const auto block = interfaceDescriptionBlock(source.linkType_, source.name_, source.description_);
        control_.insert(control_.end(), block.begin(), block.end());
    }
    return source.interfaceId_;
}

bool Capture::writerWantedLocked() {
    if (waiting_ == Waiting::forRecords || (waiting_ == Waiting::forPeriod && packets_.used() >= wakeBytes_)) {
        waiting_ = Waiting::no;  // one wake-up is enough
        return true;
    }
    return false;
}

void Capture::recordLocked(Source& source, uint32_t id, Direction direction, const uint8_t* bytes, std::size_t count,
                           uint64_t when) {
    // A run of one; the first after drops says how many.
    const std::size_t size = enhancedPacketBlockSize(count, source.dropsPending_);
    if (size > packets_.room()) {
        ++source.dropsPending_;
        ++dropped_[id];
        return;
    }
    uint8_t* out = packets_.end();
    writeRunHead(out, id, direction, when, source.dropsPending_, 1);
    storeWord(out + kRunHeadBytes, static_cast<uint32_t>(count));
    if (count > 0) std::memcpy(out + kRunHeadBytes + 4, bytes, count);
    packets_.commit(kRunHeadBytes + 4 + count, size);
    source.dropsPending_ = 0;
}

void Capture::record(Source& source, Direction direction, const uint8_t* bytes, std::size_t count, uint64_t when) {
    if (when == 0) when = nowMicroseconds();
    bool wake = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!accepting_) return;
        recordLocked(source, interfaceOf(source), direction, bytes, count, when);
        wake = writerWantedLocked();
    }
    if (wake) wake_.notify_one();
}

void Capture::recordRun(Source& source, Direction direction, const Source::ViewArray& run, std::size_t count,
                        uint64_t when) {
    if (count == 0) return;
    if (when == 0) when = nowMicroseconds();
    bool wake = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!accepting_) return;
        const uint32_t id = interfaceOf(source);
        // A local copy, which the stores below cannot alias: kept in registers.
        const Source::ViewArray views = run;
        std::size_t i = 0;
        if (source.dropsPending_ == 0) {
            // The usual case: one run of the messages that fit, their
            // lengths first, then their bytes. A read's messages lie back
            // to back: then their bytes are copied at once. The first that
            // does not fit goes the way of one at a time, which drops and
            // counts it.
            uint8_t* const start = packets_.end();
            uint8_t* const lengths = start + kRunHeadBytes;
            std::size_t room = packets_.room();
            std::size_t blocks = 0;
            const uint8_t* span = nullptr;  // the first message's bytes (of any but the empty)
            const uint8_t* spanEnd = nullptr;
            bool adjacent = true;
            for (; i < count; ++i) {
                const std::size_t length = views.length(i);
                const std::size_t size = plainPacketBlockSize(length);
                if (size > room) break;
                storeWord(lengths + 4 * i, static_cast<uint32_t>(length));
                room -= size;
                blocks += size;
                if (length == 0 || !adjacent) continue;
                const uint8_t* bytes = views.bytes(i);
                if (span == nullptr) {
                    span = bytes;
                } else if (bytes != spanEnd) {
                    adjacent = false;
                    continue;
                }
                spanEnd = bytes + length;
            }
            if (i > 0) {
                writeRunHead(start, id, direction, when, 0, static_cast<uint32_t>(i));
                uint8_t* data = lengths + 4 * i;
                if (adjacent) {
                    const auto all = static_cast<std::size_t>(spanEnd - span);
                    if (all > 0) std::memcpy(data, span, all);
                    data += all;
                } else {
                    // Copied a stretch of adjacent messages at a time.
                    span = nullptr;
                    std::size_t spanLength = 0;
                    for (std::size_t j = 0; j < i; ++j) {
                        const std::size_t length = views.length(j);
                        if (length == 0) continue;
                        const uint8_t* bytes = views.bytes(j);
                        if (span != nullptr && bytes == span + spanLength) {
                            spanLength += length;
                            continue;
                        }
                        if (spanLength > 0) std::memcpy(data, span, spanLength);
                        data += spanLength;
                        span = bytes;
                        spanLength = length;
                    }
                    if (spanLength > 0) std::memcpy(data, span, spanLength);
                    data += spanLength;
                }
                packets_.commit(static_cast<std::size_t>(data - start), blocks);
            }
        }
        for (; i < count; ++i) recordLocked(source, id, direction, views.bytes(i), views.length(i), when);
        wake = writerWantedLocked();
    }
    if (wake) wake_.notify_one();
}

bool Capture::writeOut(const uint8_t* bytes, std::size_t count, std::string* error) {
    if (count == 0) return true;
    // The file ends after a whole block at every step: what fit of a failed
    // write is kept up to its last whole block.
    const uint64_t before = file_.length();
    std::size_t written = 0;
    const bool ok = file_.write(bytes, count, error, &written);
    if (!ok) file_.cutTo(before + wholeBlocks(bytes, written));
    return ok;
}

bool Capture::writePackets(const uint8_t* runs, std::size_t count, std::string* error) {
    RunReader reader(runs, count);
    RunPacket packet;
    std::size_t laid = 0;
    while (reader.next(&packet)) {
        const std::size_t size = packet.blockSize();
        if (laid + size > layoutBytes_) {
            // Each write ends after a whole block.
            if (!writeOut(layout_.get(), laid, error)) return false;
            laid = 0;
            if (size > layoutBytes_) {
                // Rare: a block larger than the layout room, in room of its own.
                std::unique_ptr<uint8_t[]> own(new (std::nothrow) uint8_t[size]);
                if (own == nullptr) {
                    if (error != nullptr) *error = "no memory to lay out a block of " + std::to_string(size) + " B";
                    return false;
                }
                packet.writeBlock(own.get());
                if (!writeOut(own.get(), size, error)) return false;
                continue;
            }
        }
        packet.writeBlock(layout_.get() + laid);
        laid += size;
    }
    return writeOut(layout_.get(), laid, error);
}

void Capture::writerLoop() {
    std::unique_lock<std::mutex> lock(mutex_);
    bool quiet = false;  // the last period brought nothing
    for (;;) {
        if (held_ && !stopping_) {
            wake_.wait(lock, [&] { return stopping_ || !held_; });
            continue;
        }
        const auto waits = [&] { return packets_.used() > 0 || !control_.empty(); };
        if (stopping_) {
            if (!waits()) break;
        } else if (quiet && !waits()) {
            waiting_ = Waiting::forRecords;
            wake_.wait(lock, [&] { return stopping_ || held_ || waits(); });
            waiting_ = Waiting::no;
            quiet = false;
            continue;
        } else {
            // One write for what a whole period brings.
            waiting_ = Waiting::forPeriod;
            wake_.wait_for(lock, kWriterPeriod, [&] { return stopping_ || held_ || packets_.used() >= wakeBytes_; });
            waiting_ = Waiting::no;
            if (held_ && !stopping_) continue;
            if (!waits()) {
                quiet = true;
                continue;
            }
        }
        controlBatch_.clear();
        controlBatch_.swap(control_);
        std::size_t count = 0;
        const uint8_t* bytes = packets_.take(&count);
        lock.unlock();
        std::string error;
        const bool ok = writeOut(controlBatch_.data(), controlBatch_.size(), &error) && writePackets(bytes, count, &error);
        lock.lock();
        if (!ok) {
            accepting_ = false;
            failed_ = true;
            file_.close();
            packets_.clear();
            control_.clear();
            platform::debugOutput(("tavim: capture to " + path_ + " stopped: " + error).c_str());
            break;
        }
    }
}

Source::Source(std::string name, std::string description, uint16_t linkType)
    : name_(std::move(name)), description_(std::move(description)), linkType_(linkType) {
    Capture::instance().attach(*this);
}

Source::~Source() { Capture::instance().detach(*this); }

void Source::record(Direction direction, const uint8_t* bytes, std::size_t count) { record(direction, bytes, count, 0); }

void Source::record(Direction direction, const uint8_t* bytes, std::size_t count, uint64_t microseconds) {
    Capture& capture = Capture::instance();
    if (!capture.running()) return;
    capture.record(*this, direction, bytes, count, microseconds);
}

void Source::recordRun(Direction direction, const ViewArray& views, std::size_t count, uint64_t microseconds) {
    Capture& capture = Capture::instance();
    if (!capture.running()) return;
    capture.recordRun(*this, direction, views, count, microseconds);
}

StartResult start(const std::string& path, std::string* error) { return Capture::instance().start(path, error); }

bool stop() { return Capture::instance().stop(); }

void startFromEnvironment() {
    static std::once_flag once;
    std::call_once(once, [] {
        const char* path = platform::privilegedSafeEnvironment("TAVIM_CAPTURE");
        if (path == nullptr || *path == 0) return;
        std::string error;
        const StartResult result = start(path, &error);
        if (result == StartResult::refused || result == StartResult::noThread)
            platform::debugOutput(("tavim: no capture from TAVIM_CAPTURE: " + error).c_str());
    });
}

void holdWriter(bool held) { Capture::instance().holdWriter(held); }

void setBufferBytes(std::size_t bufferBytes) { Capture::instance().setBufferBytes(bufferBytes); }

std::string transportOf(const std::string& address) {
    if (caseEqualPrefix(address, "IP://")) return "TCP/IP";
    if (caseEqualPrefix(address, "Serial://")) return "serial";
    if (caseEqualPrefix(address, "USB://")) return "USB HID";
    return "connection module";
}

}  // namespace tavim::capture
