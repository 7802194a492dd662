/*
 * Calls the handler directly unless the route is screened; then a non-empty Deferred runs right
 * after its screen.
 */
#include "platform/http/route.h"

namespace platform::http {

void RunRoute(const Route& route, const Request& request, ResponseWriter& response) {
    if (route.kind != Route::Kind::Screened) return route.handler(request, response);
    if (Deferred work = route.screen(request, response)) work(request, response);
}

}  // namespace platform::http
