#include "core/thread.h"

#include <cstring>
#include <string>

namespace kestrun {

namespace {
struct StartArgs {
    std::string name;
    std::function<void()> body;
};
}  // namespace

void* Thread::trampoline(void* arg) {
    auto* args = static_cast<StartArgs*>(arg);
    pthread_setname_np(pthread_self(), args->name.substr(0, 15).c_str());
    std::function<void()> body = std::move(args->body);
    delete args;
    body();
    return nullptr;
}

int Thread::start(const char* name, std::function<void()> body) {
    if (started_) return -16;  // EBUSY: one thread per owner
    auto* args = new StartArgs{name, std::move(body)};
    int err = pthread_create(&thread_, nullptr, &Thread::trampoline, args);
    if (err != 0) {
        delete args;
        return -err;
    }
    started_ = true;
    return 0;
}

void Thread::join() {
    if (!started_) return;
    pthread_join(thread_, nullptr);
    started_ = false;
}

}  // namespace kestrun
