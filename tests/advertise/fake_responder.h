// A responder that does what a script says and records what it was asked,
// for the logic of the responder thread. The real one is avahi's, tested
// against real peers.
#pragma once

#include <atomic>
#include <deque>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "advertise/mdns_responder.h"
#include "core/mutex.h"

namespace kestrun {

struct FakeScript {
    Mutex mu;
    // Results of successive init() / registerService() calls; 0 once used up.
    std::deque<int> initResults GUARDED_BY(mu);
    std::deque<int> registerResults GUARDED_BY(mu);
    int renameResult GUARDED_BY(mu) = 0;
    // Delivered to the listener one per runStep, in order.
    std::deque<std::pair<RegistrationStatus, int>> callbacks GUARDED_BY(mu);
    std::vector<std::string> calls GUARDED_BY(mu);  // "init", "register:<name>", ...
    std::atomic<int> inits{0};
    std::atomic<int> steps{0};

    std::vector<std::string> callLog() {
        MutexLock l(&mu);
        return calls;
    }
    void record(std::string call) {
        MutexLock l(&mu);
        calls.push_back(std::move(call));
    }
};

class FakeResponder final : public MdnsResponder {
  public:
    explicit FakeResponder(FakeScript* script) : s_(script) {}

    int init() override {
        s_->inits.fetch_add(1);
        s_->record("init");
        MutexLock l(&s_->mu);
        return popFront(s_->initResults);
    }
    int registerService(const DnssdRecord& record, RegistrationListener* listener) override {
        record_ = record;
        listener_ = listener;
        s_->record("register:" + record.instanceName + "|" + record.serviceType + "|" + record.txt +
                   "|" + std::to_string(record.port));
        MutexLock l(&s_->mu);
        return popFront(s_->registerResults);
    }
    int renameService() override {
        record_.instanceName += " #2";
        s_->record("rename:" + record_.instanceName);
        MutexLock l(&s_->mu);
        return s_->renameResult;
    }
    int runStep(std::chrono::milliseconds) override {
        std::pair<RegistrationStatus, int> cb;
        bool have = false;
        {
            MutexLock l(&s_->mu);
            if (!s_->callbacks.empty()) {
                cb = s_->callbacks.front();
                s_->callbacks.pop_front();
                have = true;
            }
        }
        if (have) listener_->dnssdRegistrationCallback(cb.first, cb.second);
        s_->steps.fetch_add(1);
        return 0;
    }
    void wake() override {}
    void deregisterService() override { s_->record("deregister"); }
    void shutdown() override { s_->record("shutdown"); }
    std::string registeredName() const override { return record_.instanceName; }

  private:
    // The caller holds the script's lock.
    static int popFront(std::deque<int>& results) {
        if (results.empty()) return 0;
        int r = results.front();
        results.pop_front();
        return r;
    }

    FakeScript* s_;
    DnssdRecord record_;
    RegistrationListener* listener_ = nullptr;
};

inline ResponderFactory fakeFactory(FakeScript* script) {
    return [script] {
        return std::unique_ptr<MdnsResponder>(std::make_unique<FakeResponder>(script));
    };
}

}  // namespace kestrun
