// latency-probe: what the rig guest charges for the steps a kestrund request
// takes besides the device: a thread created and joined (the control URB's
// watchdog), a hand-over between two threads through a condition variable
// (each queue on the request's road), and a TCP round trip on loopback.
//   latency-probe [ROUNDS]   (averages over ROUNDS of each, 500 by default)
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "tests/support/loopback_listener.h"

namespace {

double nowUs() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) * 1e6 + static_cast<double>(ts.tv_nsec) / 1e3;
}

}  // namespace

int main(int argc, char** argv) {
    const int n = argc > 1 && atoi(argv[1]) > 0 ? atoi(argv[1]) : 500;
    double t0 = nowUs();
    for (int i = 0; i < n; ++i) std::thread([] {}).join();
    printf("thread create+join %.1f us\n", (nowUs() - t0) / n);

    std::mutex mu;
    std::condition_variable cv;
    int turn = 0;
    std::thread peer([&] {
        for (int i = 0; i < n; ++i) {
            std::unique_lock<std::mutex> l(mu);
            cv.wait(l, [&] { return turn == 1; });
            turn = 0;
            cv.notify_all();
        }
    });
    t0 = nowUs();
    for (int i = 0; i < n; ++i) {
        std::unique_lock<std::mutex> l(mu);
        turn = 1;
        cv.notify_all();
        cv.wait(l, [&] { return turn == 0; });
    }
    printf("thread hand-over (one way) %.1f us\n", (nowUs() - t0) / n / 2);
    peer.join();

    kestrun::testing::LoopbackListener ls(1);
    std::thread echo([&ls] {
        int c = ls.accept();
        char b[64];
        while (recv(c, b, sizeof b, MSG_WAITALL) == static_cast<ssize_t>(sizeof b))
            send(c, b, sizeof b, 0);
        close(c);
    });
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    connect(s, ls.address(), ls.addressLength());
    char b[64] = {};
    t0 = nowUs();
    for (int i = 0; i < n; ++i) {
        send(s, b, sizeof b, 0);
        recv(s, b, sizeof b, MSG_WAITALL);
    }
    printf("TCP loopback round trip %.1f us\n", (nowUs() - t0) / n);
    close(s);
    echo.join();
    ls.close();
    return 0;
}
