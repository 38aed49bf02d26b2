#include "gui/guarded_application.h"

#include <QString>

#include <cstdio>
#include <stdexcept>

namespace orvanta {

GuardedApplication::GuardedApplication(int& argc, char** argv) : QApplication(argc, argv) {}

bool GuardedApplication::notify(QObject* receiver, QEvent* event) {
    try {
        return QApplication::notify(receiver, event);
    } catch (...) {
        report_handler_error("event handler", std::current_exception());
        return false;
    }
}

void report_handler_error(const char* where, std::exception_ptr error) {
    QString what;
    try {
        if (error)
            std::rethrow_exception(error);
        what = QStringLiteral("unknown error");
    } catch (const std::exception& e) {
        what = QString::fromUtf8(e.what());
    } catch (...) {
        what = QStringLiteral("unknown error");
    }
    std::fprintf(stderr, "Error in %s: %s\n", where, what.toUtf8().constData());
    std::fflush(stderr);
}

} // namespace orvanta
