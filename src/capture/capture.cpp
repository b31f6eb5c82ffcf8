#include "capture/capture.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/capture_file.h"
#include "platform/debug_output.h"

namespace tavim::capture {
namespace {

// What may wait for the writer; past it, packets are dropped. Descriptions
// and totals never are (they are few and small).
constexpr std::size_t kBufferBytes = 8u << 20;
// The writer wakes this often, or when half the buffer is used: a wake-up
// per message would cost the devices more than the recording itself.
constexpr std::chrono::milliseconds kWriterPeriod{20};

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
    void record(Source& source, Direction direction, const uint8_t* bytes, std::size_t count);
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
    void writerLoop();
    // With mutex_ held: the source's interface in this capture, its
    // description queued first when it is new here.
    uint32_t interfaceOf(Source& source);
    void enqueueLocked(const std::vector<uint8_t>& block);
    void wakeWriterIfFullLocked();

    std::mutex startStop_;  // one start or stop at a time
    std::mutex mutex_;      // everything below
    std::condition_variable wake_;
    std::condition_variable drained_;
    std::atomic<bool> running_{false};
    bool accepting_ = false;  // false once the writer failed or stop began
    bool stopping_ = false;
    bool failed_ = false;     // the writer ended on a write error
    bool writing_ = false;
    bool held_ = false;
    std::size_t nextBufferBytes_ = kBufferBytes;
    std::size_t bufferBytes_ = kBufferBytes;
    uint64_t session_ = 0;
    uint32_t interfaces_ = 0;
    std::vector<uint64_t> dropped_;   // per interface, this capture
    std::vector<Source*> sources_;    // every open device
    std::vector<uint8_t> pending_;  // whole blocks waiting for the writer
    // The writer's turn of the two buffers. Both keep their room from one
    // capture to the next, so a new capture does not grow them anew.
    std::vector<uint8_t> batch_;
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
        file_.close();
        file_.swap(file);
        path_ = path;
        ++session_;
        interfaces_ = 0;
        dropped_.clear();
        pending_.clear();
        stopping_ = false;
        failed_ = false;
        bufferBytes_ = nextBufferBytes_;
        accepting_ = true;
        // The devices open now get their interfaces at once.
        for (Source* s : sources_) interfaceOf(*s);
    }
    try {
        writer_ = std::thread(&Capture::writerLoop, this);
    } catch (const std::system_error&) {
        std::lock_guard<std::mutex> lock(mutex_);
        accepting_ = false;
        pending_.clear();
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
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (accepting_) {
            // Each interface's total of dropped messages closes the file.
            const uint64_t now = nowMicroseconds();
            for (uint32_t i = 0; i < interfaces_; ++i) enqueueLocked(interfaceStatisticsBlock(i, now, dropped_[i]));
        }
        accepting_ = false;
        stopping_ = true;
        wake_.notify_all();
    }
    writer_.join();
    std::lock_guard<std::mutex> lock(mutex_);
    file_.close();
    pending_.clear();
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
        enqueueLocked(interfaceDescriptionBlock(kLinkTypeMessages, source.name_, source.description_));
    }
    return source.interfaceId_;
}

void Capture::enqueueLocked(const std::vector<uint8_t>& block) {
    pending_.insert(pending_.end(), block.begin(), block.end());
    wakeWriterIfFullLocked();
}

void Capture::wakeWriterIfFullLocked() {
    if (!writing_ && pending_.size() >= bufferBytes_ / 2) wake_.notify_one();
}

void Capture::record(Source& source, Direction direction, const uint8_t* bytes, std::size_t count) {
    const uint64_t when = nowMicroseconds();
    std::lock_guard<std::mutex> lock(mutex_);
    if (!accepting_) return;
    const uint32_t id = interfaceOf(source);
    if (pending_.size() + count + 64 > bufferBytes_) {
        ++source.dropsPending_;
        ++dropped_[id];
        return;
    }
    try {
        appendEnhancedPacketBlock(pending_, id, when, direction, bytes, count, source.dropsPending_);
        source.dropsPending_ = 0;
        wakeWriterIfFullLocked();
    } catch (const std::bad_alloc&) {
        ++source.dropsPending_;
        ++dropped_[id];
    }
}

void Capture::writerLoop() {
    // Two buffers in turn: the devices append to pending_ while the writer
    // writes the other, so steady recording allocates nothing.
    std::vector<uint8_t>& batch = batch_;
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        wake_.wait_for(lock, kWriterPeriod, [&] { return stopping_ || (!held_ && pending_.size() >= bufferBytes_ / 2); });
        if (held_ && !stopping_) continue;
        if (pending_.empty()) {
            if (stopping_) break;
            continue;
        }
        batch.clear();
        batch.swap(pending_);
        writing_ = true;
        lock.unlock();
        // One write for what came in together: the file ends after a whole
        // block at every step (a failed write is cut back).
        std::string error;
        const uint64_t before = file_.length();
        std::size_t written = 0;
        const bool ok = file_.write(batch.data(), batch.size(), &error, &written);
        // What fit of a failed write is kept up to its last whole block.
        if (!ok) file_.cutTo(before + wholeBlocks(batch.data(), written));
        lock.lock();
        writing_ = false;
        if (!ok) {
            accepting_ = false;
            failed_ = true;
            file_.close();
            pending_.clear();
            platform::debugOutput(("tavim: capture to " + path_ + " stopped: " + error).c_str());
            break;
        }
    }
}

Source::Source(std::string name, std::string description)
    : name_(std::move(name)), description_(std::move(description)) {
    Capture::instance().attach(*this);
}

Source::~Source() { Capture::instance().detach(*this); }

void Source::record(Direction direction, const uint8_t* bytes, std::size_t count) {
    Capture& capture = Capture::instance();
    if (!capture.running()) return;
    capture.record(*this, direction, bytes, count);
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
