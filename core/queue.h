// Queue: the server's one container.
//
// Serves two uses with one record: a blocking FIFO between any number of
// producers and exactly one consumer (a NULL item tells the consumer to stop),
// and a locked list that several threads search and edit. Items are owned by
// whoever pushed them until they are taken out; the clear operations free them.
//
// Callbacks run with the queue's lock held and must not call back into the same
// queue. On shared lists they do short work only: no socket write, device ioctl,
// sleep or wait for another thread.
//
// Wakes: by default a push wakes the consumer while it still holds the lock,
// so the consumer may destroy the queue as soon as its pop returns (a reply
// queue on a waiter's stack). A queue that outlives every push made to it
// (its producers are joined, or push under an outer lock that its owner takes
// before destroying it) is built with WakeOrder::kAfterUnlock: the consumer
// then wakes to a free lock instead of sleeping once more on the pusher's.
#pragma once

#include <cstddef>
#include <utility>

#include "core/mutex.h"

namespace kestrun {

enum class WakeOrder {
    kUnderLock,    // safe for a queue its consumer may destroy after a pop
    kAfterUnlock,  // for a queue that outlives every push to it
};

template <typename T>
class Queue {
  public:
    explicit Queue(WakeOrder wakeOrder = WakeOrder::kUnderLock) : wakeOrder_(wakeOrder) {}
    Queue(const Queue&) = delete;
    Queue& operator=(const Queue&) = delete;
    // Nodes still queued are freed, their items are not: owners clear first.
    ~Queue() {
        while (head_ != nullptr) {
            Node* next = head_->next;
            delete head_;
            head_ = next;
        }
    }

    // Appends item (NULL is legal: it stops the consumer). Never blocks but on
    // the lock; the node is allocated before the lock is taken.
    void queuePush(T* item) EXCLUDES(mu_) {
        Node* node = new Node{item, nullptr};
        bool wasEmpty;
        {
            MutexLock l(&mu_);
            wasEmpty = tail_ == nullptr;
            if (wasEmpty) {
                head_ = tail_ = node;
                if (wakeOrder_ == WakeOrder::kUnderLock) notEmpty_.signal();
            } else {
                tail_->next = node;
                tail_ = node;
            }
            ++count_;
        }
        // One consumer, which rechecks the list after every wake: a signal
        // that arrives after it has already taken the item is harmless.
        if (wasEmpty && wakeOrder_ == WakeOrder::kAfterUnlock) notEmpty_.signal();
    }

    // Waits until the queue holds an item, then takes the head. The consumer's
    // loop ends when this returns NULL.
    T* queuePop() EXCLUDES(mu_) {
        Node* node;
        {
            MutexLock l(&mu_);
            while (head_ == nullptr) notEmpty_.wait(&mu_);
            node = unlinkHeadLocked();
        }
        T* item = node->item;
        delete node;
        return item;
    }

    // Takes the head without waiting; false when the queue is empty.
    bool queueTryPop(T** out) EXCLUDES(mu_) {
        Node* node;
        {
            MutexLock l(&mu_);
            if (head_ == nullptr) return false;
            node = unlinkHeadLocked();
        }
        *out = node->item;
        delete node;
        return true;
    }

    // Calls apply(item) for the first item that match(item) accepts.
    template <typename Match, typename Apply>
    void queueApplyFirst(Match&& match, Apply&& apply) EXCLUDES(mu_) {
        MutexLock l(&mu_);
        for (Node* n = head_; n != nullptr; n = n->next) {
            if (match(n->item)) {
                apply(n->item);
                return;
            }
        }
    }

    // Calls apply(item) for every item that match(item) accepts, in order, or
    // only for the first of them with onlyFirst.
    template <typename Match, typename Apply>
    void queueForEach(Match&& match, Apply&& apply, bool onlyFirst = false) EXCLUDES(mu_) {
        MutexLock l(&mu_);
        for (Node* n = head_; n != nullptr; n = n->next) {
            if (!match(n->item)) continue;
            apply(n->item);
            if (onlyFirst) return;
        }
    }

    // Unlinks and returns the first item that match(item) accepts, or NULL
    // with *found false.
    template <typename Match>
    T* queueRemoveFirst(Match&& match, bool* found = nullptr) EXCLUDES(mu_) {
        Node* taken = nullptr;
        {
            MutexLock l(&mu_);
            Node* prev = nullptr;
            for (Node* n = head_; n != nullptr; prev = n, n = n->next) {
                if (!match(n->item)) continue;
                unlinkLocked(prev, n);
                taken = n;
                break;
            }
        }
        if (found != nullptr) *found = taken != nullptr;
        if (taken == nullptr) return nullptr;
        T* item = taken->item;
        delete taken;
        return item;
    }

    // Removes every item that match(item) accepts, passing each to dispose(item)
    // under the lock; returns how many were removed.
    template <typename Match, typename Dispose>
    size_t queueRemoveIf(Match&& match, Dispose&& dispose) EXCLUDES(mu_) {
        MutexLock l(&mu_);
        size_t removed = 0;
        Node* prev = nullptr;
        Node* n = head_;
        while (n != nullptr) {
            Node* next = n->next;
            if (match(n->item)) {
                unlinkLocked(prev, n);
                dispose(n->item);
                delete n;
                ++removed;
            } else {
                prev = n;
            }
            n = next;
        }
        return removed;
    }

    // Deletes every item and node, then signals became-empty.
    void queueClearFree() EXCLUDES(mu_) {
        queueClearWith([](T* item) { delete item; });
    }

    // Passes every item to destroy(item) in order, frees every node, then
    // signals became-empty (also when the queue was already empty).
    template <typename Destroy>
    void queueClearWith(Destroy&& destroy) EXCLUDES(mu_) {
        MutexLock l(&mu_);
        while (head_ != nullptr) {
            Node* next = head_->next;
            destroy(head_->item);
            delete head_;
            head_ = next;
        }
        tail_ = nullptr;
        count_ = 0;
        becameEmpty_.signalAll();
    }

    // Waits until the consumer has taken every item.
    void queueWaitEmpty() EXCLUDES(mu_) {
        MutexLock l(&mu_);
        while (head_ != nullptr) becameEmpty_.wait(&mu_);
    }

    size_t queueCount() EXCLUDES(mu_) {
        MutexLock l(&mu_);
        return count_;
    }

    // For callers that must hold the list's lock across several steps.
    Mutex* mutex() RETURN_CAPABILITY(mu_) { return &mu_; }

  private:
    struct Node {
        T* item;
        Node* next;
    };

    Node* unlinkHeadLocked() REQUIRES(mu_) {
        Node* node = head_;
        unlinkLocked(nullptr, node);
        return node;
    }

    void unlinkLocked(Node* prev, Node* n) REQUIRES(mu_) {
        if (prev == nullptr) {
            head_ = n->next;
        } else {
            prev->next = n->next;
        }
        if (tail_ == n) tail_ = prev;
        --count_;
        if (head_ == nullptr) becameEmpty_.signalAll();
    }

    const WakeOrder wakeOrder_;
    Mutex mu_;
    CondVar notEmpty_{&mu_};
    CondVar becameEmpty_{&mu_};
    Node* head_ GUARDED_BY(mu_) = nullptr;
    Node* tail_ GUARDED_BY(mu_) = nullptr;
    size_t count_ GUARDED_BY(mu_) = 0;
};

}  // namespace kestrun
