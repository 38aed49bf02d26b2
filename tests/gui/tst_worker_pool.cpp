// The workers' threads and their road to the UI thread: posting order, the thread updates run
// on, posts after the channel is gone, updates discarded unrun, thread objects deleted once
// their bodies have ended, captures released on the worker, and errors that escape.

#include "gui/worker_pool.h"
#include "stdout_capture.h"

#include <QCoreApplication>
#include <QTemporaryFile>
#include <QThread>
#include <QtTest>

#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <unistd.h>

using namespace orvanta;
using orvanta::testing::StderrCapture;

namespace {

// Lets a worker wait until the test opens it.
class Latch {
public:
    // Sets the flag under the mutex, so a waiter cannot check it, miss the notification and then
    // sleep for good. Nothing resets it: once open, the latch stays open.
    void open() {
        std::lock_guard lock(mutex);
        opened = true;
        changed.notify_all();
    }
    void wait() {
        std::unique_lock lock(mutex);
        // The predicate makes a wait that starts after open() return at once, and sends spurious
        // wakeups back to sleep.
        changed.wait(lock, [this] { return opened; });
    }

private:
    std::mutex mutex;
    std::condition_variable changed;
    bool opened = false;
};

// Waits up to 30 seconds for the pool's running count to reach zero, processing events meanwhile.
// Returns false on timeout, so callers wrap it in QVERIFY.
bool settle(const WorkerPool& pool) {
    if (!QTest::qWaitFor([&] { return pool.running() == 0; }, 30000))
        return false;
    // A worker may post its last updates just before it stops counting as running, so a final
    // delivery is needed before the caller looks at results.
    QCoreApplication::sendPostedEvents();
    return true;
}

} // namespace

class TestWorkerPool : public QObject {
    Q_OBJECT

private slots:
    void updates_run_on_the_ui_thread_in_posting_order_data() {
        QTest::addColumn<int>("workers");
        QTest::newRow("one worker") << 1;
        QTest::newRow("three workers") << 3;
    }
    void updates_run_on_the_ui_thread_in_posting_order() {
        QFETCH(int, workers);
        UiChannel channel;
        WorkerPool pool;
        // One list per worker, sized before any start, so seen[w] is valid in every update. The
        // workers only pass the reference on; the appends happen inside the updates.
        QList<QList<int>> seen(workers);
        bool all_on_ui_thread = true;
        QThread* const ui = QThread::currentThread();
        for (int w = 0; w < workers; ++w) {
            pool.start([poster = channel.poster(), w, &seen, &all_on_ui_thread, ui] {
                for (int i = 0; i < 200; ++i)
                    poster.post([w, i, &seen, &all_on_ui_thread, ui] {
                        // Accumulates with &&, so a single update on another thread leaves the
                        // flag false for the rest of the test.
                        all_on_ui_thread = all_on_ui_thread && QThread::currentThread() == ui;
                        seen[w].append(i);
                    });
            });
        }
        QVERIFY(settle(pool));
        QVERIFY(all_on_ui_thread);
        QList<int> expected;
        for (int i = 0; i < 200; ++i)
            expected << i;
        // Order is checked within each worker only. With three workers their updates may
        // interleave freely, but each list must still read 0 to 199 without gaps or repeats.
        for (const QList<int>& one : seen)
            QCOMPARE(one, expected);
    }

    void a_body_runs_on_its_own_thread_and_is_counted() {
        WorkerPool pool;
        Latch latch;
        QThread* body_thread = nullptr;
        pool.start([&] {
            body_thread = QThread::currentThread();
            latch.wait();
        });
        // The body is held at the latch, so the count cannot fall back to 0 before this check sees
        // it.
        QTRY_COMPARE(pool.running(), 1);
        latch.open();
        QVERIFY(settle(pool));
        QVERIFY(body_thread);
        QVERIFY(body_thread != QThread::currentThread());
    }

    void captures_are_released_on_the_worker_when_it_ends() {
        WorkerPool pool;
        // The capture notes where it is destroyed.
        struct Token {
            QThread** where;
            ~Token() { *where = QThread::currentThread(); }
        };
        QThread* released_on = nullptr;
        QThread* ran_on = nullptr;
        // The temporary Token dies here on the test's thread and already writes that thread to
        // released_on. The final comparison therefore passes only if the shared copy's destructor
        // later overwrites it on the worker.
        auto token = std::make_shared<Token>(Token{&released_on});
        std::weak_ptr<Token> watch = token;
        // Moving the token in leaves the closure as its only owner, so watch expires exactly when
        // the captures are destroyed.
        pool.start([token = std::move(token), &ran_on] { ran_on = QThread::currentThread(); });
        QVERIFY(settle(pool));
        QVERIFY(watch.expired());
        QCOMPARE(released_on, ran_on);
        pool.reap();
    }

    void posts_after_the_channel_is_gone_are_dropped() {
        auto channel = std::make_unique<UiChannel>();
        const UiPoster poster = channel->poster();
        int ran = 0;
        QVERIFY(poster.post([&ran] { ++ran; }));
        // Queued, not yet delivered: goes with the channel, unrun, and its closure is destroyed.
        auto witness = std::make_shared<int>(0);
        std::weak_ptr<int> watch = witness;
        QVERIFY(poster.post([&ran, witness = std::move(witness)] { ++ran; }));
        channel.reset();
        QVERIFY(watch.expired());
        QVERIFY(!poster.post([&ran] { ++ran; }));
        // Gives any update that outlived the channel its chance to run, so that ran staying 0
        // means something.
        QCoreApplication::sendPostedEvents();
        QCOMPARE(ran, 0);
    }

    void a_worker_posting_after_the_channel_has_gone() {
        auto channel = std::make_unique<UiChannel>();
        WorkerPool pool;
        Latch latch;
        // Starts true, so the false checked below can only come from post() refusing the update.
        bool posted = true;
        int ran = 0;
        pool.start([poster = channel->poster(), &latch, &posted, &ran] {
            latch.wait();
            posted = poster.post([&ran] { ++ran; });
        });
        // The channel goes while the worker is held at the latch or has yet to reach it, which
        // guarantees that the post comes afterwards.
        channel.reset();
        latch.open();
        QVERIFY(settle(pool));
        QVERIFY(!posted);
        QCOMPARE(ran, 0);
    }

    void errors_are_reported_and_the_next_update_runs() {
        UiChannel channel;
        WorkerPool pool;
        int ran = 0;
        StderrCapture capture;
        pool.start([] { throw std::runtime_error("worker exploded"); });
        pool.start([poster = channel.poster(), &ran] {
            poster.post([] { throw std::runtime_error("update exploded"); });
            // Posted behind the throwing update by the same worker, so ran reaches 1 only if
            // delivery carries on past the exception.
            poster.post([&ran] { ++ran; });
        });
        QVERIFY(settle(pool));
        const QString written = capture.text();
        QVERIFY2(written.contains(QStringLiteral("Error in worker: worker exploded")),
                 qPrintable(written));
        QVERIFY2(written.contains(QStringLiteral("Error in posted update: update exploded")),
                 qPrintable(written));
        QCOMPARE(ran, 1);
    }

    void a_pool_goes_at_once_while_a_worker_still_runs() {
        auto pool = std::make_unique<WorkerPool>();
        // The latch and flag are shared with the closure because the body goes on using them after
        // the pool is destroyed.
        auto latch = std::make_shared<Latch>();
        auto ended = std::make_shared<std::atomic<bool>>(false);
        pool->start([latch, ended] {
            latch->wait();
            *ended = true;
        });
        QTRY_COMPARE(pool->running(), 1);
        pool.reset(); // does not wait for the worker
        // The latch is still shut, so the body cannot have finished; a reset that waited for it
        // would never get here.
        QVERIFY(!*ended);
        latch->open();
        QTRY_VERIFY(*ended);
        QTest::qWait(50); // the event loop deletes the ended thread's object
    }
};

QTEST_GUILESS_MAIN(TestWorkerPool)
#include "tst_worker_pool.moc"
