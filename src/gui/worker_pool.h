#pragma once
// How the window's workers run and reach the UI thread. A UiChannel lives on the UI thread and
// runs the closures that UiPoster handles post to it from any thread, in posting order. A
// WorkerPool starts each worker on its own QThread and deletes the thread objects of ended
// workers on the UI thread. Neither ever blocks on a worker: a worker stuck on a serial port
// must not hold up closing the window.

#include <QtGlobal>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

class QObject;

namespace orvanta {

class UiChannel;

// A copyable handle for posting to one UiChannel; usable from any thread, also after the
// channel is gone (posts are dropped then).
class UiPoster {
public:
    // Hands `update` to the UI thread. Returns false when the channel is gone; the update is then
    // destroyed on the calling thread without running.
    bool post(std::function<void()> update) const;

private:
    friend class UiChannel;
    struct Link;
    explicit UiPoster(std::shared_ptr<Link> link) : link(std::move(link)) {}
    std::shared_ptr<Link> link;
};

class UiChannel {
public:
    // On the UI thread: the posted updates run on the thread that makes the channel.
    UiChannel();
    // Detaches every poster; updates still queued are destroyed here without running. An update
    // that throws is reported on standard error and the next one runs.
    ~UiChannel();
    UiChannel(const UiChannel&) = delete;
    UiChannel& operator=(const UiChannel&) = delete;

    UiPoster poster() const;

private:
    std::shared_ptr<UiPoster::Link> link;
    std::unique_ptr<QObject> receiver;
};

class WorkerPool {
public:
    WorkerPool();
    // Returns at once. Deletes the thread objects of ended workers; a worker still running has its
    // thread object deleted on the UI thread's event loop once it has ended.
    ~WorkerPool();
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    // Starts `body` on a new thread (UI thread only). Its captures are released on the worker
    // thread when it ends; an exception escaping it is reported on standard error.
    void start(std::function<void()> body);
    // How many started bodies have not ended yet (any thread).
    int running() const;
    // Deletes the thread objects of ended workers (UI thread only); start() does it too.
    void reap();

    // What the pool and its threads share; defined in worker_pool.cpp.
    struct Ledger;

private:
    std::shared_ptr<Ledger> ledger;
};

} // namespace orvanta
