// Message boxes answered by a script: every request is kept in `messages`, and the
// answers are taken in order (when none is left, the request's default answer).
#pragma once

#include "device/Platform.h"

#include <QList>
#include <deque>

// Installs the scripted message boxes; returns the function that was installed before.
inline TMessageBoxFunc ScriptMessageBoxes(QList<TMessageRequest> &messages, std::deque<int> &answers)
{
    return SetMessageBoxFunc([&messages, &answers](const TMessageRequest &request) {
        messages << request;
        if (answers.empty())
            return request.defaultResult;
        const int answer = answers.front();
        answers.pop_front();
        return answer;
    });
}
