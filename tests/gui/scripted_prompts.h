#pragma once
// Prompts for widget tests: records every box and chooser, answers from a script, never blocks.

#include "gui/prompts.h"

#include <QList>
#include <QString>

#include <functional>
#include <optional>

namespace orvanta::test {

struct PromptCall {
    // "info", "warning", "error", "yes_no", "folder", "file"; "withdrawn" when the window closed
    // the open question (its title) before it was answered.
    QString kind;
    QString title;
    QString text; // the message, or the chooser's start folder
    QList<FileFilter> filters;
    QString default_answer; // "Yes" or "No" for yes_no, empty otherwise
};

class ScriptedPrompts : public Prompts {
public:
    QList<PromptCall> calls;
    QList<bool> answers;                   // for ask_yes_no, in order; "No" when exhausted
    QList<std::optional<QString>> choices; // for the choosers, in order; cancel when exhausted
    std::function<void(const PromptCall&)> on_call; // runs after recording (may throw)

    void show_info(QWidget*, const QString& title, const QString& text) override {
        record({QStringLiteral("info"), title, text, {}, {}});
    }
    void show_warning(QWidget*, const QString& title, const QString& text) override {
        record({QStringLiteral("warning"), title, text, {}, {}});
    }
    void show_error(QWidget*, const QString& title, const QString& text) override {
        record({QStringLiteral("error"), title, text, {}, {}});
    }
    // The question stays open while on_call runs: a test that lets events happen there sees
    // the window withdraw it, and the question then returns "No" without taking an answer.
    bool ask_yes_no(QWidget*, const QString& title, const QString& text,
                    DefaultAnswer default_answer) override {
        open_question = title;
        withdrawn = false;
        record(
            {QStringLiteral("yes_no"),
             title,
             text,
             {},
             default_answer == DefaultAnswer::No ? QStringLiteral("No") : QStringLiteral("Yes")});
        open_question.reset();
        if (withdrawn)
            return false;
        return answers.isEmpty() ? false : answers.takeFirst();
    }
    void withdraw_question() override {
        if (!open_question || withdrawn)
            return;
        withdrawn = true;
        calls.append({QStringLiteral("withdrawn"), *open_question, {}, {}, {}});
    }
    std::optional<QString> choose_folder(QWidget*, const QString& title,
                                         const QString& start_dir) override {
        record({QStringLiteral("folder"), title, start_dir, {}, {}});
        return choices.isEmpty() ? std::nullopt : choices.takeFirst();
    }
    std::optional<QString> choose_file(QWidget*, const QString& title, const QString& start_dir,
                                       const QList<FileFilter>& filters) override {
        record({QStringLiteral("file"), title, start_dir, filters, {}});
        return choices.isEmpty() ? std::nullopt : choices.takeFirst();
    }

    // Titles of the calls so far, for compact comparisons.
    QStringList titles() const {
        QStringList result;
        for (const PromptCall& call : calls)
            result << call.title;
        return result;
    }

private:
    std::optional<QString> open_question; // the title of the question being asked
    bool withdrawn = false;

    void record(const PromptCall& call) {
        calls.append(call);
        if (on_call)
            on_call(call);
    }
};

} // namespace orvanta::test
