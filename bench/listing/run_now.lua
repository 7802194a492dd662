-- POST /jobs run_now for job bench-job-0, counting the answers by outcome:
-- every answer is HTTP 200, success or not is in the body.
wrk.method = "POST"
wrk.body = '{"action":"run_now","job_id":"bench-job-0"}'
wrk.headers["Content-Type"] = "application/json"

local threads = {}

function setup(thread)
  table.insert(threads, thread)
end

function init(args)
  succeeded, failed, sample = 0, 0, ""
end

function response(status, headers, body)
  if string.find(body, '"success":true', 1, true) then
    succeeded = succeeded + 1
  else
    failed = failed + 1
    sample = body
  end
end

function done(summary, latency, requests)
  local ok, bad, text = 0, 0, ""
  for _, t in ipairs(threads) do
    ok = ok + t:get("succeeded")
    bad = bad + t:get("failed")
    if t:get("sample") ~= "" then text = t:get("sample") end
  end
  io.write(string.format("answers: %d succeeded, %d failed\n", ok, bad))
  if bad > 0 then io.write("failed answer: " .. text .. "\n") end
end
