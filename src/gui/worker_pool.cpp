#include "gui/worker_pool.h"

#include "gui/guarded_application.h"

#include <QCoreApplication>
#include <QEvent>
#include <QObject>
#include <QThread>

#include <algorithm>
#include <exception>
#include <utility>

namespace orvanta {

namespace {

// Publishes each posted update to the UI thread. Qt's event queue already orders the hand-off,
// but through locks that an uninstrumented Qt hides from ThreadSanitizer; this counter makes the
// same ordering visible to it (release when posting, acquire before running).
std::atomic<quint64> posted_updates{0};

// One posted update: a closure that the UI thread runs when the event is delivered.
class PostedUpdate : public QEvent {
public:
    static QEvent::Type kind() {
        static const auto registered = static_cast<QEvent::Type>(QEvent::registerEventType());
        return registered;
    }
    explicit PostedUpdate(std::function<void()> update)
        : QEvent(kind()), update(std::move(update)) {}
    std::function<void()> update;
};

// Lives on the UI thread and runs the updates posted to it, in posting order.
class UpdateReceiver : public QObject {
public:
    // Updates still queued when the receiver goes are deleted by Qt without being delivered; the
    // acquire orders those deletes after the posting threads' writes too. No post can follow it:
    // the link is detached first.
    ~UpdateReceiver() override { posted_updates.load(std::memory_order_acquire); }

    bool event(QEvent* event) override {
        // Acquire before touching the event at all: it was built on the posting thread.
        posted_updates.load(std::memory_order_acquire);
        if (event->type() != PostedUpdate::kind())
            return QObject::event(event);
        try {
            static_cast<PostedUpdate*>(event)->update();
        } catch (...) {
            report_handler_error("posted update", std::current_exception());
        }
        return true;
    }
};

} // namespace

// What posters share with their channel: the receiver while the channel lives.
struct UiPoster::Link {
    std::mutex mutex;
    QObject* receiver = nullptr;
};

bool UiPoster::post(std::function<void()> update) const {
    std::lock_guard lock(link->mutex);
    if (!link->receiver)
        return false;
    // Qt owns the event from here: it delivers and deletes it on the UI thread.
    auto* event = new PostedUpdate(std::move(update));
    posted_updates.fetch_add(1, std::memory_order_release);
    QCoreApplication::postEvent(link->receiver, event);
    return true;
}

UiChannel::UiChannel()
    : link(std::make_shared<UiPoster::Link>()), receiver(std::make_unique<UpdateReceiver>()) {
    link->receiver = receiver.get();
}

UiChannel::~UiChannel() {
    {
        std::lock_guard lock(link->mutex);
        link->receiver = nullptr;
    }
    receiver.reset();
}

UiPoster UiChannel::poster() const {
    return UiPoster(link);
}

// --- Workers

// The pool's threads. A thread object is deleted only on the UI thread, once its body has ended:
// no signal connection is made, because Qt would build a queued connection's argument table on
// the worker and free it on the UI thread, ordered by locks that an uninstrumented Qt hides from
// ThreadSanitizer. This hand-over is a std::mutex that it sees.
struct WorkerPool::Ledger {
    std::mutex mutex;
    std::vector<std::unique_ptr<QThread>> threads; // every thread not yet deleted
    std::vector<QThread*> ended;                   // bodies that have ended
    std::atomic<int> running{0};
};

namespace {

class WorkerThread : public QThread {
public:
    WorkerThread(std::function<void()> body, std::shared_ptr<WorkerPool::Ledger> ledger)
        : body(std::move(body)), ledger(std::move(ledger)) {}

protected:
    void run() override {
        try {
            body();
        } catch (...) {
            report_handler_error("worker", std::current_exception());
        }
        body = nullptr; // the captures go here, on the worker thread
        ledger->running.fetch_sub(1);
        // The last touch of this object on the thread.
        std::lock_guard lock(ledger->mutex);
        ledger->ended.push_back(this);
    }

private:
    std::function<void()> body;
    // Holds the ledger while the thread object exists; released when the UI thread deletes it.
    std::shared_ptr<WorkerPool::Ledger> ledger;
};

} // namespace

WorkerPool::WorkerPool() : ledger(std::make_shared<Ledger>()) {}

WorkerPool::~WorkerPool() {
    std::vector<std::unique_ptr<QThread>> finished;
    {
        std::lock_guard lock(ledger->mutex);
        for (auto& thread : ledger->threads) {
            if (std::find(ledger->ended.begin(), ledger->ended.end(), thread.get()) !=
                ledger->ended.end()) {
                finished.push_back(std::move(thread));
                continue;
            }
            // Still running: it has not reached the end of run(), which takes this lock, so
            // finished() comes after this connection. Qt deletes the object on the UI thread.
            QThread* running = thread.release();
            QObject::connect(running, &QThread::finished, running, &QObject::deleteLater);
        }
        ledger->threads.clear();
        ledger->ended.clear();
    }
    for (const auto& thread : finished)
        thread->wait();
}

void WorkerPool::start(std::function<void()> body) {
    reap();
    auto thread = std::make_unique<WorkerThread>(std::move(body), ledger);
    QThread* started = thread.get();
    {
        std::lock_guard lock(ledger->mutex);
        ledger->threads.push_back(std::move(thread));
    }
    ledger->running.fetch_add(1);
    started->start();
}

int WorkerPool::running() const {
    return ledger->running.load();
}

void WorkerPool::reap() {
    std::vector<std::unique_ptr<QThread>> finished;
    {
        std::lock_guard lock(ledger->mutex);
        for (QThread* thread : ledger->ended) {
            for (auto it = ledger->threads.begin(); it != ledger->threads.end(); ++it) {
                if (it->get() == thread) {
                    finished.push_back(std::move(*it));
                    ledger->threads.erase(it);
                    break;
                }
            }
        }
        ledger->ended.clear();
    }
    for (const auto& thread : finished)
        thread->wait(); // what is left is Qt's own end of the thread
}

} // namespace orvanta
