-- The request the agent makes for the benchmark's alarm: same method, path, form
-- type and body, so wrk measures what nginx alone can do for it on one connection.
wrk.method = "POST"
wrk.headers["Content-Type"] = "application/x-www-form-urlencoded"
wrk.body = "addr=01-2-345-6&callNo=010-1234-5678&dateTime=2024-03-15+08%3A05%3A09&deviceNm=&status=%EB%8F%99%EC%9E%91&type=6&zoneNm=1%EC%B8%B5"
