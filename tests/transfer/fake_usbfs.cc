/*
 * Implements FakeDevice and the ScriptedUsbfs adapter that open() hands to the engine. Each
 * adapter method first calls guard(), which counts the call if the device is already marked
 * closed, and then forwards to FakeDevice; control, mapBuffer and the ioctls routed through
 * simple() are also logged, but submit, reap, discard and poll are not. All FakeDevice state sits
 * under mu_, and every change a waiter may need (acceptance, completion, discard, unplug, wake,
 * release) signals changed_. A URB moves from accepted_ into reapable_ once, guarded by its done_
 * flag, whether by test completion, auto-completion, discard or unplug; reap then returns URBs
 * first-in, first-out.
 */
#include "tests/transfer/fake_usbfs.h"

#include <sys/mman.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace kestrun::test {
namespace {

// Upper bound for waitSubmitted, waitDiscards and waitSubmissionHeld; past it they return nullptr
// or false rather than block the test run.
constexpr auto kWait = std::chrono::seconds(30);

// Holds a shared reference, so the device outlives this object; the destructor sets closed_, after
// which guard() counts every further call.
class ScriptedUsbfs final : public Usbfs {
  public:
    explicit ScriptedUsbfs(std::shared_ptr<FakeDevice> dev) : dev_(std::move(dev)) {}
    ~ScriptedUsbfs() override { dev_->noteClosed(); }

    // A fixed number; no file descriptor backs this object.
    int fd() const override { return 42; }
    // Comma operator: guard() runs first, its 0 is dropped, and the device's result is returned.
    int submitUrb(usbdevfs_urb* urb) override { return guard(), dev_->submit(urb); }
    int reapUrbNdelay(usbdevfs_urb** urb) override { return guard(), dev_->reap(urb); }
    int discardUrb(usbdevfs_urb* urb) override { return guard(), dev_->discard(urb); }
    int pollOut(int timeoutMs) override { return guard(), dev_->poll(timeoutMs); }
    void wakePoll() override {
        guard();
        dev_->wake();
    }
    int control(uint8_t type, uint8_t request, uint16_t value, uint16_t index, void* data,
                uint16_t length, unsigned timeoutMs) override {
        guard();
        // Fixed hex widths keep the log stable. For example, type 0x80, request 6, value 0x0100,
        // index 0, length 18 and timeout 1000 log as "control 80 06 0100 0000 18 1000"; the
        // longest line is about 40 characters, so 64 bytes never truncates it.
        char call[64];
        snprintf(call, sizeof call, "control %02x %02x %04x %04x %u %u", type, request, value,
                 index, length, timeoutMs);
        dev_->noteCall(call);
        // The time-out is only logged; the device never sees it.
        return dev_->control(type, request, value, index, data, length);
    }
    int setInterface(unsigned i, unsigned alt) override {
        return simple("setInterface " + std::to_string(i) + " " + std::to_string(alt));
    }
    int setConfiguration(int v) override { return simple("setConfiguration " + std::to_string(v)); }
    int clearHalt(unsigned ep) override { return simple("clearHalt " + std::to_string(ep)); }
    int resetEndpoint(unsigned ep) override {
        return simple("resetEndpoint " + std::to_string(ep));
    }
    int resetDevice() override { return simple("resetDevice"); }
    int releaseInterface(unsigned i) override {
        return simple("releaseInterface " + std::to_string(i));
    }
    int disconnectClaim(unsigned i) override {
        return simple("disconnectClaim " + std::to_string(i));
    }
    int getDriver(unsigned i, char* name, size_t size) override {
        // Leaves an empty name, since no driver name can be scripted; size 0 writes nothing.
        if (size > 0) name[0] = '\0';
        return simple("getDriver " + std::to_string(i));
    }
    int disconnectDriver(unsigned i) override {
        return simple("disconnectDriver " + std::to_string(i));
    }
    // Reports no capability bits, whatever result is scripted.
    int getCapabilities(uint32_t* caps) override {
        *caps = 0;
        return simple("getCapabilities");
    }
    int allocStreams(usbdevfs_streams* s) override {
        return simple("allocStreams " + std::to_string(s->num_streams) + " " +
                      std::to_string(s->num_eps));
    }
    int freeStreams(usbdevfs_streams* s) override {
        return simple("freeStreams " + std::to_string(s->num_eps));
    }
    // Anonymous memory stands for the device's: munmap gives it back. A
    // negative scripted "mapBuffer" result refuses the mapping.
    void* mapBuffer(size_t length, int* error) override {
        guard();
        dev_->noteCall("mapBuffer " + std::to_string(length));
        int r = dev_->scripted("mapBuffer");
        if (r < 0) {
            *error = r;
            return nullptr;
        }
        void* p =
            ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED) {
            *error = -errno;
            return nullptr;
        }
        return p;
    }

  private:
    int guard() const {
        dev_->checkOpen();
        return 0;
    }
    int simple(const std::string& call) {
        guard();
        dev_->noteCall(call);
        // The scripted key is the text before the first space, e.g. "setInterface 0 0" uses
        // "setInterface". With no space ("resetDevice"), find gives npos and substr keeps the
        // whole string.
        return dev_->scripted(call.substr(0, call.find(' ')));
    }
    std::shared_ptr<FakeDevice> dev_;
};

}  // namespace

std::unique_ptr<Usbfs> FakeDevice::open() {
    // Needs the FakeDevice to be owned by a shared_ptr, as the tests' make_shared does;
    // shared_from_this throws otherwise.
    return std::make_unique<ScriptedUsbfs>(shared_from_this());
}

void FakeDevice::scriptSubmitResults(std::vector<int> results) {
    MutexLock l(&mu_);
    // Replaces any results still queued rather than appending to them.
    submitResults_.assign(results.begin(), results.end());
}

void FakeDevice::scriptResults(const std::string& call, std::vector<int> results) {
    MutexLock l(&mu_);
    results_[call].assign(results.begin(), results.end());
}

void FakeDevice::setAutoComplete(std::function<bool(usbdevfs_urb*)> policy) {
    MutexLock l(&mu_);
    autoComplete_ = std::move(policy);
}

void FakeDevice::ignoreDiscards() {
    MutexLock l(&mu_);
    ignoreDiscards_ = true;
}

void FakeDevice::setControlResponder(ControlResponder responder) {
    MutexLock l(&mu_);
    controlResponder_ = std::move(responder);
}

std::vector<usbdevfs_urb*> FakeDevice::discarded() {
    MutexLock l(&mu_);
    return discarded_;
}

size_t FakeDevice::readyPolls() {
    MutexLock l(&mu_);
    return readyPolls_;
}

usbdevfs_urb* FakeDevice::waitSubmitted(size_t n) {
    MutexLock l(&mu_);
    auto until = std::chrono::steady_clock::now() + kWait;
    while (accepted_.size() < n) {
        if (std::chrono::steady_clock::now() > until) return nullptr;
        changed_.waitFor(&mu_, std::chrono::milliseconds(100));
    }
    // n counts from 1, so n = 3 returns accepted_[2]. The 100 ms slices let the deadline be
    // checked even if no signal comes.
    return accepted_[n - 1];
}

void FakeDevice::complete(size_t index, int status, int actualLength) {
    completeBurst(index, 1, status, actualLength);
}

void FakeDevice::completeBurst(size_t first, size_t count, int status, int actualLength) {
    MutexLock l(&mu_);
    // Indices past the accepted URBs, or already done, are skipped silently. For example, first 2
    // and count 3 with four accepted completes 2 and 3 and ignores 4. Reap order follows index
    // order.
    for (size_t index = first; index < first + count; ++index) {
        if (index >= accepted_.size() || done_[index]) continue;
        accepted_[index]->status = status;
        accepted_[index]->actual_length = actualLength;
        done_[index] = true;
        reapable_.push_back(accepted_[index]);
    }
    changed_.signalAll();
}

bool FakeDevice::waitDiscards(size_t n) {
    MutexLock l(&mu_);
    auto until = std::chrono::steady_clock::now() + kWait;
    // Counts every discard call, including those refused with -EINVAL or -ENODEV.
    while (discards_ < n) {
        if (std::chrono::steady_clock::now() > until) return false;
        changed_.waitFor(&mu_, std::chrono::milliseconds(100));
    }
    return true;
}

void FakeDevice::unplug() {
    MutexLock l(&mu_);
    // From here on, submit fails with -ENODEV, poll reports ready, and reap returns -ENODEV once
    // the queued URBs are drained.
    unplugged_ = true;
    for (size_t i = 0; i < accepted_.size(); ++i) {
        if (done_[i]) continue;
        done_[i] = true;
        accepted_[i]->status = -ESHUTDOWN;
        accepted_[i]->actual_length = 0;
        reapable_.push_back(accepted_[i]);
    }
    changed_.signalAll();
}

std::vector<std::string> FakeDevice::calls() {
    MutexLock l(&mu_);
    return calls_;
}

size_t FakeDevice::submittedCount() {
    MutexLock l(&mu_);
    return accepted_.size();
}

void FakeDevice::holdNextSubmission() {
    MutexLock l(&mu_);
    holdNext_ = true;
}

bool FakeDevice::waitSubmissionHeld() {
    MutexLock l(&mu_);
    auto until = std::chrono::steady_clock::now() + kWait;
    while (!held_) {
        if (std::chrono::steady_clock::now() > until) return false;
        changed_.waitFor(&mu_, std::chrono::milliseconds(100));
    }
    return true;
}

void FakeDevice::releaseSubmission() {
    MutexLock l(&mu_);
    held_ = false;
    changed_.signalAll();
}

int FakeDevice::submit(usbdevfs_urb* urb) {
    MutexLock l(&mu_);
    // The hold comes before the unplug and result checks, so a submission released after unplug
    // still fails with -ENODEV. wait() gives up mu_, so the test can run meanwhile.
    if (holdNext_) {
        holdNext_ = false;
        held_ = true;
        changed_.signalAll();
        while (held_) changed_.wait(&mu_);
    }
    // An unplugged device consumes no scripted submit result.
    if (unplugged_) return -ENODEV;
    int r = 0;
    if (!submitResults_.empty()) {
        r = submitResults_.front();
        submitResults_.pop_front();
    }
    // A refused submission is not recorded, so accepted_ indices count only successful
    // submissions.
    if (r != 0) return r;
    accepted_.push_back(urb);
    done_.push_back(false);
    // The policy runs holding mu_, unlike the control responder, which runs after the lock is
    // dropped.
    if (autoComplete_ && autoComplete_(urb)) {
        done_.back() = true;
        reapable_.push_back(urb);
    }
    changed_.signalAll();
    return 0;
}

int FakeDevice::popScripted(const std::string& call) {
    auto it = results_.find(call);
    // A missing key, an empty queue and a scripted 0 all give 0, which callers treat as no
    // override.
    if (it == results_.end() || it->second.empty()) return 0;
    int r = it->second.front();
    it->second.pop_front();
    return r;
}

int FakeDevice::reap(usbdevfs_urb** urb) {
    MutexLock l(&mu_);
    // A scripted failure returns before the queue is checked, so any reapable URB waits for the
    // next reap.
    if (int r = popScripted("reapUrbNdelay"); r != 0) return r;
    if (reapable_.empty()) return unplugged_ ? -ENODEV : -EAGAIN;
    *urb = reapable_.front();
    reapable_.pop_front();
    return 0;
}

int FakeDevice::discard(usbdevfs_urb* urb) {
    MutexLock l(&mu_);
    // Counted and recorded before any refusal, so discarded() also lists refused discards.
    ++discards_;
    discarded_.push_back(urb);
    changed_.signalAll();
    if (unplugged_) return -ENODEV;
    if (ignoreDiscards_) return -EINVAL;
    for (size_t i = 0; i < accepted_.size(); ++i) {
        // Only an accepted URB still in flight is killed. An unknown or already completed URB
        // falls through to -EINVAL.
        if (accepted_[i] != urb || done_[i]) continue;
        done_[i] = true;
        urb->status = -ENOENT;
        urb->actual_length = 0;
        reapable_.push_back(urb);
        return 0;
    }
    return -EINVAL;
}

int FakeDevice::poll(int timeoutMs) {
    MutexLock l(&mu_);
    // A scripted nonzero result returns at once, without waiting.
    if (int r = popScripted("pollOut"); r != 0) return r;
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (reapable_.empty() && !unplugged_ && !woken_ &&
           std::chrono::steady_clock::now() < until) {
        // ceil keeps a remainder such as 0.4 ms a 1 ms wait rather than 0, which would spin. A
        // zero or negative timeoutMs checks once without waiting.
        changed_.waitFor(&mu_, std::chrono::ceil<std::chrono::milliseconds>(
                                   until - std::chrono::steady_clock::now()));
    }
    // Cleared on every return, so one wake ends one poll; a wake that comes before a poll ends the
    // next one at once, returning 0 unless a URB is reapable.
    woken_ = false;
    const bool ready = !reapable_.empty() || unplugged_;
    // Also counts polls that returned only because of unplug.
    if (ready) ++readyPolls_;
    return ready ? 1 : 0;
}

void FakeDevice::wake() {
    MutexLock l(&mu_);
    woken_ = true;
    changed_.signalAll();
}

int FakeDevice::control(uint8_t requestType, uint8_t request, uint16_t value, uint16_t index,
                        void* data, uint16_t length) {
    ControlResponder responder;
    {
        MutexLock l(&mu_);
        auto it = results_.find("control");
        // Popped directly, not through popScripted, so a scripted 0 is returned as 0 instead of
        // falling through to the responder.
        if (it != results_.end() && !it->second.empty()) {
            int r = it->second.front();
            it->second.pop_front();
            return r;
        }
        // Copied under the lock, so a later setControlResponder cannot change the one in use.
        responder = controlResponder_;
    }
    // Called without the lock: a responder may call back into the device.
    if (responder) return responder(requestType, request, value, index, data, length);
    // With no responder, every byte counts as transferred.
    return length;
}

int FakeDevice::scripted(const std::string& call) {
    MutexLock l(&mu_);
    return popScripted(call);
}

void FakeDevice::noteCall(const std::string& call) {
    MutexLock l(&mu_);
    calls_.push_back(call);
}

}  // namespace kestrun::test
