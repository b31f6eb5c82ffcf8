// A connection module whose open fails with an exception: "THROW://open"
// throws from OpenConnection itself, "THROW://later" returns a connection
// whose setDataCallback throws. Other addresses are declined.
#include <tavim/iConnection.h>

#include <atomic>
#include <cstring>
#include <stdexcept>

namespace {

std::atomic<int> closes{0};
std::atomic<int> destroys{0};

class ThrowingConnection : public iConnection {
public:
    ~ThrowingConnection() override { ++destroys; }
    void close() override { ++closes; }
    void setDataCallback(DataCallback, void*) override { throw std::runtime_error("refused"); }
};

}  // namespace

extern "C" __attribute__((visibility("default"))) iConnection* OpenConnection(const char* address) {
    if (std::strcmp(address, "THROW://open") == 0) throw std::runtime_error("cannot open");
    if (std::strcmp(address, "THROW://later") == 0) return new ThrowingConnection;
    return nullptr;
}

extern "C" __attribute__((visibility("default"))) int ThrowingCloses() { return closes.load(); }
extern "C" __attribute__((visibility("default"))) int ThrowingDestroys() { return destroys.load(); }
