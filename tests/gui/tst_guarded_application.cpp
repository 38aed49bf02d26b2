// The window program's application object: an exception escaping an event handler or a posted
// closure is written to standard error and the event loop goes on.

#include "gui/guarded_application.h"

#include <QEvent>
#include <QTemporaryFile>
#include <QTimer>

#include <cstdio>
#include <stdexcept>
#include <unistd.h>

namespace {

class ThrowingObject : public QObject {
public:
    bool event(QEvent* event) override {
        if (event->type() == QEvent::User)
            throw std::runtime_error("handler failed");
        return QObject::event(event);
    }
};

int failures = 0;

void check(bool condition, const char* what) {
    if (!condition) {
        std::fprintf(stdout, "FAIL: %s\n", what);
        ++failures;
    }
}

} // namespace

// Its own main: the application under test must be a GuardedApplication.
int main(int argc, char** argv) {
    orvanta::GuardedApplication app(argc, argv);
    QTemporaryFile err;
    if (!err.open())
        return 2;
    std::fflush(stderr);
    const int saved = ::dup(2);
    ::dup2(err.handle(), 2);

    ThrowingObject target;
    bool after_posted = false;
    bool after_event = false;
    QTimer::singleShot(0, &app, [] { throw std::runtime_error("posted update failed"); });
    QTimer::singleShot(0, &app, [&] { after_posted = true; });
    QCoreApplication::postEvent(&target, new QEvent(QEvent::User));
    QTimer::singleShot(0, &app, [&] { after_event = true; });
    QTimer::singleShot(0, &app, [] { QCoreApplication::exit(7); });
    const int code = QCoreApplication::exec();

    std::fflush(stderr);
    ::dup2(saved, 2);
    ::close(saved);
    err.seek(0);
    const QString written = QString::fromUtf8(err.readAll());

    check(code == 7, "the loop ran to its own exit");
    check(after_posted && after_event, "updates after the failures ran");
    check(written.contains("Error in event handler: posted update failed"), "posted failure");
    check(written.contains("Error in event handler: handler failed"), "handler failure");
    std::fprintf(stdout, failures ? "FAILED\n" : "PASS\n");
    return failures ? 1 : 0;
}
