/*
 * Applies an update's new cron and recipe path to a copy of the described schedule, skipping
 * whichever is empty.
 */
#include "temporal-service/schedule/schedule_update.h"

#include "platform/temporal/runtime/payload.h"

namespace drelk::schedule {

namespace tc = platform::temporal;

tc::schedulev1::Schedule UpdatedSchedule(const tc::schedulev1::Schedule& described, const std::string& cron,
                                         const std::string& recipePath) {
    tc::schedulev1::Schedule s = described;
    if (!cron.empty()) {
        s.clear_spec();
        s.mutable_spec()->add_cron_string(cron);
    }
    if (!recipePath.empty()) {
        // Padding with empty texts makes index 1 exist: an action with no inputs ends up with ""
        // and the path.
        auto* input = s.mutable_action()->mutable_start_workflow()->mutable_input();
        while (input->payloads_size() < 2) *input->add_payloads() = tc::EncodeText("");
        *input->mutable_payloads(1) = tc::EncodeText(recipePath);
    }
    return s;
}

}  // namespace drelk::schedule
