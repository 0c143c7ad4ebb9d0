#include "devices/port_threads.h"

namespace kestrun {

int PortThreads::startThread(std::function<void()> body) {
    int r = cycles_.submit(std::move(body));
    return r == 1 ? 0 : r;
}

void PortThreads::close() {
    requests_.close();
    cycles_.stop();
    requests_.waitIdle();
}

void PortThreads::reopen() {
    requests_.reopen();
    cycles_.reopen();
}

void PortThreads::waitIdle() {
    requests_.waitIdle();
    cycles_.waitIdle();
}

PortThreads& portThreads() {
    static auto* threads = new PortThreads;
    return *threads;
}

int submitPortRequest(std::function<void()> body) {
    return portThreads().submitRequest(std::move(body));
}

int startPortThread(std::function<void()> body) {
    return portThreads().startThread(std::move(body));
}

bool portThreadPause(std::chrono::milliseconds delay) {
    return portThreads().pause(delay);
}

void closePortThreads() {
    portThreads().close();
}

void reopenPortThreads() {
    portThreads().reopen();
}

void waitPortThreadsIdle() {
    portThreads().waitIdle();
}

}  // namespace kestrun
