#pragma once
// The QApplication of the window program. An exception that escapes an event handler or a
// posted update is written to standard error and the event loop goes on, instead of unwinding
// through Qt (which ends the program).

#include <QApplication>

#include <exception>

namespace orvanta {

class GuardedApplication : public QApplication {
public:
    GuardedApplication(int& argc, char** argv);
    bool notify(QObject* receiver, QEvent* event) override;
};

// Writes "Error in {where}: {what}" for the exception `error` (or the current exception when
// none is given) to standard error. Used by every guard around handlers and posted updates.
void report_handler_error(const char* where, std::exception_ptr error);

} // namespace orvanta
