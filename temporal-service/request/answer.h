// How one request of "/jobs" was answered: the record its observers (the
// request counters, the audit log) are told of once the answer is written.
//
//   api::JobsScreen(actions, [&](const request::Answer& a) { metrics::CountJobsAnswer(m, a); });
//
// Threads: the record and the texts it points into live for the call of the
// observer only, on the thread that wrote the answer.
#pragma once

#include <functional>
#include <string_view>

#include "temporal-service/request/action.h"

namespace drelk::request {

// The status, the action asked for (when the body was read and names one) and
// whether it ran and with what outcome (an answer given without running it, a
// refusal of the access rules included, did not run it).
struct Answer {
    int status = 0;
    const Action* action = nullptr;  // the action asked for; null: unknown, or the body was not read
    bool ran = false;                // the action answered (a refusal of its settings counts as its answer)
    bool succeeded = false;          // ... and its answer said success
    std::string_view principal{};    // who asked; "" when the API is open or before identification
    std::string_view jobID{};        // the request's job_id, once the body was read
    std::string_view message{};      // the answer's message (the refusal's, for a 401 or 403)
};

// Told of every answer of "/jobs" once it is written, on the thread that wrote it.
using AnswerObserver = std::function<void(const Answer&)>;

}  // namespace drelk::request
