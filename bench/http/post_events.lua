-- wrk: single POST /v1/events, each a wake-up cancellation, the body the same for every request.
wrk.method = "POST"
wrk.path = "/v1/events"
wrk.body = '{"kind":"wakeup-cancel","room":"101"}'
wrk.headers["Content-Type"] = "application/json"
