/*
 * Runs a route to its answer by calling its stages directly, each one's result being the next to
 * run; an empty result means the answer is already written and ends the run.
 */
#include "platform/http/route.h"

namespace platform::http {

void RunRoute(const Route& route, const Request& request, ResponseWriter& response) {
    switch (route.kind) {
        case Route::Kind::Inline:
        case Route::Kind::Pooled: return route.handler(request, response);
        case Route::Kind::Screened:
            if (Deferred work = route.screen(request, response)) work(request, response);
            return;
        case Route::Kind::HeaderScreened:
            if (BodyScreen next = route.headerScreen(request, response)) {
                if (Deferred work = next(request, response)) work(request, response);
            }
            return;
    }
}

}  // namespace platform::http
