-- POST /jobs with an action the service does not know: the endpoint's full
-- path (JSON reading, dispatch, JSON answer) without a call to Temporal.
wrk.method = "POST"
wrk.body = '{"action":"x"}'
wrk.headers["Content-Type"] = "application/json"
