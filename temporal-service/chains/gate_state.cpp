/*
 * Decides when a waiting job gets its next chained run. Arrive keeps one counting run for each
 * upstream job and, once every link has one, moves them out into a numbered trigger; Hold puts
 * back a trigger that was not started. The caller owns the state and passes it to each call, and
 * between calls it can travel as JSON through GateStateJson and ReadGateState, which must agree on
 * the member names.
 */
#include "temporal-service/chains/gate_state.h"

#include <algorithm>

#include <boost/json.hpp>

#include "temporal-service/chains/chain_graph.h"

namespace drelk::chains {

namespace bj = boost::json;

// The first three returns leave the state as it was: a job not linked, an outcome that does not
// count, a run already taken. After them the arrival is kept, even when other links are still
// open.
std::optional<Trigger> Arrive(GateState& state, const Arrival& arrival, const std::vector<api::AfterLink>& links) {
    const auto link = std::find_if(links.begin(), links.end(), [&](const api::AfterLink& l) { return l.Job == arrival.Job; });
    if (link == links.end()) return std::nullopt;
    // An "on" text that OnOf does not know counts for neither outcome.
    const auto on = OnOf(link->On);
    if (!on || !Counts(*on, arrival.Succeeded)) return std::nullopt;
    // A run the last trigger took, told again, is not a new run.
    if (auto used = state.used.find(arrival.Job); used != state.used.end() && used->second == arrival.WorkflowId) {
        return std::nullopt;
    }
    state.counted.insert_or_assign(arrival.Job, arrival);
    // Only the current links are asked. A run counted for a link that has since been removed stays
    // in `counted` but neither causes nor blocks a trigger.
    for (const api::AfterLink& l : links) {
        if (!state.counted.contains(l.Job)) return std::nullopt;
    }
    // Raised before it is read, so a new state with 0 triggers gives number 1.
    Trigger trigger{.number = ++state.triggers};
    for (const api::AfterLink& l : links) {
        auto it = state.counted.find(l.Job);
        // The workflow id has to be copied before the next line moves the run away, and the entry
        // is erased last, since `it` points into it.
        state.used.insert_or_assign(l.Job, it->second.WorkflowId);
        trigger.runs.push_back(std::move(it->second));
        state.counted.erase(it);
    }
    return trigger;
}

// `used` is left as it is: if a1 is put back and then told again, Arrive still drops the repeat,
// while a1 goes on counting.
void Hold(GateState& state, Trigger trigger) {
    for (Arrival& a : trigger.runs) {
        // Copied first, because the run that holds the name is moved in the same call. If the
        // trigger took a1 and b1 and a2 has come since, a2 stays and only b1 goes back.
        std::string job = a.Job;
        state.counted.try_emplace(std::move(job), std::move(a));  // a later run of the job stays
    }
    // Gives the number back only if it is the latest: with triggers at 3, holding number 3 makes
    // the next one 3 again; with triggers already at 4 the counter stays.
    if (state.triggers == trigger.number) --state.triggers;
}

namespace {

bj::object arrivalJson(const Arrival& a) {
    return bj::object{{"job", a.Job}, {"workflow_id", a.WorkflowId}, {"succeeded", a.Succeeded}, {"session_id", a.SessionId}};
}

platform::Error corrupt(std::string_view what) {
    return platform::Error(std::string("gate state: ") + std::string(what), platform::StatusCode::kDataLoss);
}

}  // namespace

// Both maps are sorted by job, so equal states give the same text. The key of a counted run is not
// written, as the run names its job itself.
std::string GateStateJson(const GateState& state) {
    bj::array counted;
    for (const auto& [job, a] : state.counted) counted.push_back(arrivalJson(a));
    bj::object used;
    for (const auto& [job, id] : state.used) used[job] = id;
    return bj::serialize(bj::object{{"counted", std::move(counted)}, {"used", std::move(used)}, {"triggers", state.triggers}});
}

// All or nothing: one unreadable entry fails the whole text, and no partly filled state is
// returned.
platform::Result<GateState> ReadGateState(std::string_view json) {
    bj::error_code ec;
    bj::value v = bj::parse(json, ec);
    if (ec || !v.is_object()) return platform::fail(corrupt("not a JSON object"));
    const bj::object& o = v.get_object();
    GateState state;
    const bj::value* counted = o.if_contains("counted");
    const bj::value* used = o.if_contains("used");
    const bj::value* triggers = o.if_contains("triggers");
    // The count must be a JSON integer; 1.0 is parsed as a double and refused.
    if (!counted || !counted->is_array() || !used || !used->is_object() || !triggers || !triggers->is_int64()) {
        return platform::fail(corrupt("counted, used or triggers missing"));
    }
    for (const bj::value& item : counted->get_array()) {
        // An item that is not an object leaves all four pointers null, so the single test below
        // covers a wrong item, a missing member and a wrong type.
        const bj::object* a = item.if_object();
        const bj::value* job = a ? a->if_contains("job") : nullptr;
        const bj::value* id = a ? a->if_contains("workflow_id") : nullptr;
        const bj::value* ok = a ? a->if_contains("succeeded") : nullptr;
        const bj::value* session = a ? a->if_contains("session_id") : nullptr;
        if (!job || !job->is_string() || !id || !id->is_string() || !ok || !ok->is_bool() || !session ||
            !session->is_string()) {
            return platform::fail(corrupt("a counted run is not readable"));
        }
        Arrival arrival{.Job = std::string(job->get_string()),
                        .WorkflowId = std::string(id->get_string()),
                        .Succeeded = ok->get_bool(),
                        .SessionId = std::string(session->get_string())};
        state.counted.insert_or_assign(arrival.Job, std::move(arrival));
    }
    for (const auto& member : used->get_object()) {
        if (!member.value().is_string()) return platform::fail(corrupt("a used run is not a text"));
        state.used.insert_or_assign(std::string(member.key()), std::string(member.value().get_string()));
    }
    state.triggers = triggers->get_int64();
    return state;
}

std::string UpstreamSessionVariable(std::string_view job) {
    std::string name = "DRELK_UPSTREAM_";
    // Goes byte by byte, so a letter of two UTF-8 bytes becomes two underscores. The explicit
    // ranges keep the result free of the locale, which toupper would follow.
    for (const char c : job) {
        if (c >= 'a' && c <= 'z') {
            name.push_back(static_cast<char>(c - 'a' + 'A'));
        } else if ((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) {
            name.push_back(c);
        } else {
            name.push_back('_');
        }
    }
    return name + "_SESSION_ID";
}

}  // namespace drelk::chains
