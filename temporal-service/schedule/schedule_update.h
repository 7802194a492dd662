// The update action's rewrite of a schedule, apart from the calls.
//
// UpdateSchedule replaces the whole schedule, so the described one is sent
// back with only what the update names changed: a new cron expression
// replaces the schedule's ScheduleSpec with a fresh one of that cron string,
// as create makes it (the described ScheduleSpec holds the compiled calendar,
// not the text); a new
// recipe path replaces the second input of the action's workflow. Paused
// state, notes, policies, the action's workflow id and every other field stay.
//
// Thread safety: a pure function, callable from any thread.
#pragma once

#include <string>

#include "platform/temporal/proto/api.h"
#include "temporal/api/schedule/v1/message.pb.h"

namespace drelk::schedule {

// `cron` / `recipePath` empty: that part is kept.
platform::temporal::schedulev1::Schedule UpdatedSchedule(const platform::temporal::schedulev1::Schedule& described,
                                                         const std::string& cron, const std::string& recipePath);

}  // namespace drelk::schedule
