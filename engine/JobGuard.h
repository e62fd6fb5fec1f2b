// Runs a job's closing steps on every exit: after the body returns, or when an
// error escapes it (then the error goes on to the caller once the steps ran).
#pragma once

#include <exception>

template <typename Body, typename Finish>
void RunJob(Body &&body, Finish &&finish)
{
    try {
        body();
    } catch (...) {
        try {
            finish();
        } catch (...) {
        }
        throw;
    }
    finish();
}
