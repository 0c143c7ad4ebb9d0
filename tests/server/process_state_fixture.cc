// Objects of the kinds the process-state check must find: inline variables,
// static locals of inline functions and static members of class templates,
// which compilers emit as unique or weak objects, beside constants emitted
// the same way, which it must pass over. process_state_fixture.txt lists
// exactly the writable ones.
#include <atomic>
#include <vector>

namespace kestrun::state_fixture {

inline int inlineCount = 1;
inline std::atomic<bool> inlineFlag{false};
inline thread_local int inlinePerThread = 0;
inline const char* inlineName = "name";
inline constexpr const char* kInlineTable[] = {"a", "b", "c"};

inline int& sharedCount() {
    static int count = 0;
    return count;
}

inline int digit(int i) {
    static constexpr int kDigits[] = {3, 1, 4};
    return kDigits[i];
}

template <typename T>
struct PerType {
    static T value;
};
template <typename T>
T PerType<T>::value{};

// A thread-local block: where gcc uses section anchors (ARM, s390x) it
// keeps the block's anchor (.LANCHOR0) in the symbol table beside the object.
int perThreadScratch(int i) {
    thread_local std::vector<int> scratch;
    scratch.push_back(i);
    return static_cast<int>(scratch.size());
}

// Uses each object so that it is emitted; i keeps the tables from folding.
int touchAll(int i) {
    inlineFlag = i > 0;
    inlineName = kInlineTable[i % 3];
    ++PerType<long>::value;
    return inlineCount + inlinePerThread++ + ++sharedCount() + digit(i % 3) + inlineName[0];
}

}  // namespace kestrun::state_fixture
