#pragma once
// A message box or question as a value: what the window asks or tells, decided without widgets
// and shown through Prompts.

#include <QString>

namespace orvanta {

// The button of a yes/no question that Enter presses.
enum class DefaultAnswer { Yes, No };

struct Prompt {
    enum class Kind { Info, Warning, Error, Question };
    Kind kind = Kind::Info;
    QString title;
    QString text;
    DefaultAnswer default_answer = DefaultAnswer::Yes; // questions only

    bool operator==(const Prompt&) const = default;
};

} // namespace orvanta
