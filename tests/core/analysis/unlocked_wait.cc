// Must not compile under clang -Wthread-safety -Werror: each function waits on a
// condition without holding its mutex. The test that compiles this file
// expects the analysis to name both places.
#include "core/mutex.h"

namespace kestrun {

Mutex gMu;
CondVar gCv{&gMu};

void waitsUnlocked() {
    gCv.wait(&gMu);
}

bool waitsForUnlocked() {
    return gCv.waitFor(&gMu, std::chrono::milliseconds(1));
}

}  // namespace kestrun
