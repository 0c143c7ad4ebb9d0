// A scripted usbfs device for hermetic tests of the transfer engine.
//
// Submitted URBs stay "in the kernel" until the test completes them (by
// submission index, in any order), an auto-completion policy does, or a
// discard kills them (-ENOENT, as usb_kill_urb leaves them). A poll returns
// when a URB is reapable, on a wake, or at its time-out. Submissions and
// the other ioctls answer from replayed result tables; every call is logged.
// The device outlives the Usbfs object the engine owns, and counts any call
// made after that object was closed.
#pragma once

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/mutex.h"
#include "transfer/usbfs.h"

namespace kestrun::test {

class FakeDevice : public std::enable_shared_from_this<FakeDevice> {
  public:
    std::unique_ptr<Usbfs> open();

    // Next results of submitUrb, in order (0 once the list is used up).
    void scriptSubmitResults(std::vector<int> results) EXCLUDES(mu_);
    // Next results of another call, by name ("setInterface", "allocStreams"...;
    // "reapUrbNdelay" and "pollOut" fail before they look at the URBs).
    void scriptResults(const std::string& call, std::vector<int> results) EXCLUDES(mu_);
    // Called (under the device's lock) for each accepted URB: return true to
    // complete it at once, after setting its status and actual_length.
    void setAutoComplete(std::function<bool(usbdevfs_urb*)> policy) EXCLUDES(mu_);
    // Discards are refused with -EINVAL and the URB stays in flight.
    void ignoreDiscards() EXCLUDES(mu_);
    // Answers synchronous control requests that no scripted "control"
    // result answers (without one: the request's length).
    using ControlResponder = std::function<int(uint8_t requestType, uint8_t request, uint16_t value,
                                               uint16_t index, void* data, uint16_t length)>;
    void setControlResponder(ControlResponder responder) EXCLUDES(mu_);

    // The next submission stops inside the call (the device's lock free)
    // until releaseSubmission; waitSubmissionHeld waits (30 s at most) until
    // one has stopped there.
    void holdNextSubmission() EXCLUDES(mu_);
    bool waitSubmissionHeld() EXCLUDES(mu_);
    void releaseSubmission() EXCLUDES(mu_);
    // Waits until n URBs have been accepted in all; NULL after 30 s.
    usbdevfs_urb* waitSubmitted(size_t n) EXCLUDES(mu_);
    // Completes accepted URB number index with status and length.
    void complete(size_t index, int status, int actualLength) EXCLUDES(mu_);
    // Completes accepted URBs first .. first + count - 1 at once, as one
    // interrupt of the host controller can.
    void completeBurst(size_t first, size_t count, int status, int actualLength) EXCLUDES(mu_);
    // Waits until the engine has discarded n URBs in all.
    bool waitDiscards(size_t n) EXCLUDES(mu_);
    // The URBs the engine has discarded, in order (each a URB it had submitted).
    std::vector<usbdevfs_urb*> discarded() EXCLUDES(mu_);
    // Polls that returned because a URB was reapable.
    size_t readyPolls() EXCLUDES(mu_);
    // Kills every URB in flight (-ESHUTDOWN); reaps then end with -ENODEV.
    void unplug() EXCLUDES(mu_);

    std::vector<std::string> calls() EXCLUDES(mu_);
    size_t submittedCount() EXCLUDES(mu_);
    int callsAfterClose() const { return callsAfterClose_.load(); }
    bool closed() const { return closed_.load(); }

    // The Usbfs side, called by the object open() returns.
    int submit(usbdevfs_urb* urb) EXCLUDES(mu_);
    int reap(usbdevfs_urb** urb) EXCLUDES(mu_);
    int discard(usbdevfs_urb* urb) EXCLUDES(mu_);
    int poll(int timeoutMs) EXCLUDES(mu_);
    void wake() EXCLUDES(mu_);
    int control(uint8_t requestType, uint8_t request, uint16_t value, uint16_t index, void* data,
                uint16_t length) EXCLUDES(mu_);
    int scripted(const std::string& call) EXCLUDES(mu_);
    void noteCall(const std::string& call) EXCLUDES(mu_);
    void noteClosed() { closed_.store(true); }
    void checkOpen() {
        if (closed_.load()) ++callsAfterClose_;
    }

  private:
    // The next scripted result of call, 0 when none is left.
    int popScripted(const std::string& call) REQUIRES(mu_);

    Mutex mu_;
    CondVar changed_{&mu_};
    std::vector<usbdevfs_urb*> accepted_ GUARDED_BY(mu_);
    std::vector<bool> done_ GUARDED_BY(mu_);
    std::deque<usbdevfs_urb*> reapable_ GUARDED_BY(mu_);
    std::deque<int> submitResults_ GUARDED_BY(mu_);
    std::map<std::string, std::deque<int>> results_ GUARDED_BY(mu_);
    std::function<bool(usbdevfs_urb*)> autoComplete_ GUARDED_BY(mu_);
    std::vector<std::string> calls_ GUARDED_BY(mu_);
    size_t discards_ GUARDED_BY(mu_) = 0;
    std::vector<usbdevfs_urb*> discarded_ GUARDED_BY(mu_);
    size_t readyPolls_ GUARDED_BY(mu_) = 0;
    bool woken_ GUARDED_BY(mu_) = false;
    ControlResponder controlResponder_ GUARDED_BY(mu_);
    bool ignoreDiscards_ GUARDED_BY(mu_) = false;
    bool unplugged_ GUARDED_BY(mu_) = false;
    bool holdNext_ GUARDED_BY(mu_) = false;
    bool held_ GUARDED_BY(mu_) = false;
    std::atomic<bool> closed_{false};
    std::atomic<int> callsAfterClose_{0};
};

}  // namespace kestrun::test
