#pragma once
// Qt 6.4 ends the whole run when an exception leaves a test function. A test function whose
// body is a function-try-block ends with this handler: the exception fails that test, with its
// text, and the others still run.

#include <QString>
#include <QTest>

#include <exception>

#define FAIL_ON_EXCEPTION                                                                          \
    catch (const std::exception& e) {                                                              \
        QFAIL(qPrintable(QStringLiteral("Unexpected exception: %1").arg(e.what())));               \
    }                                                                                              \
    catch (...) {                                                                                  \
        QFAIL("Unexpected exception of an unknown type");                                          \
    }
