-- wrk script of scripts/soak: stateless tools/call requests of the 2026-07-28
-- era to a hosted server, each with one of SOAK_KEYS distinct API keys, in a
-- fixed mix of ordinary calls, upstream faults (magic words the stand-in
-- plays) and hostile requests. Every answer is checked against its request:
-- a request's JSON-RPC id names its case and its input, so the answer must be
-- the one that input calls for. Hostile requests get answers without an id;
-- those are checked by their status and counted per kind, and the counts must
-- match what was sent (less what was still in flight at the end).

local keys = tonumber(os.getenv("SOAK_KEYS") or "10000")
local ENVELOPE = '"_meta":{"io.modelcontextprotocol/protocolVersion":"2026-07-28",' ..
  '"io.modelcontextprotocol/clientCapabilities":{},"io.modelcontextprotocol/clientInfo":{"name":"soak","version":"1"}}'

local function dom(k) return "soak-" .. k .. ".example" end
local function ip(k) return "10." .. (k % 200) .. "." .. (math.floor(k / 200) % 250) .. ".7" end
local function cause(c) return function() return '"errorCause":"' .. c .. '"' end end

-- Cases: weight (per 1000 requests), tool, arguments of input k, and a text
-- the answer must hold (the tool result is JSON inside a JSON string, so its
-- quotes arrive escaped).
local cases = {
  { name = "whois", w = 280, tool = "whois", args = function(k) return '{"domain":"' .. dom(k) .. '"}' end,
    want = function(k) return '\\"domainName\\":\\"' .. dom(k) .. '\\"' end },
  { name = "dns_lookup", w = 150, tool = "dns_lookup", args = function(k) return '{"domain_name":"' .. dom(k) .. '"}' end,
    want = function(k) return '\\"domainName\\":\\"' .. dom(k) .. '\\"' end },
  { name = "ipgeolocation", w = 150, tool = "ipgeolocation", args = function(k) return '{"ip_address":"' .. ip(k) .. '"}' end,
    want = function(k) return '\\"ip\\":\\"' .. ip(k) .. '\\"' end },
  { name = "email_verification", w = 100, tool = "email_verification",
    args = function(k) return '{"email":"u' .. k .. '@' .. dom(k) .. '"}' end,
    want = function(k) return '\\"emailAddress\\":\\"u' .. k .. '@' .. dom(k) .. '\\"' end },
  { name = "account_balance", w = 50, tool = "account_balance", args = function() return '{}' end,
    want = function() return 'Domain Insight Bundle' end },
  { name = "json-array", w = 30, tool = "whois", args = function(k) return '{"domain":"json-array.' .. dom(k) .. '"}' end,
    want = function() return '{\\"velloranapi_response\\":{\\"result\\":[\\"sim\\",\\"array\\"]}}' end },
  -- Upstream faults.
  { name = "503", w = 30, tool = "whois", args = function(k) return '{"domain":"status-503.' .. dom(k) .. '"}' end,
    want = cause("upstream_5xx") },
  { name = "429", w = 30, tool = "whois", args = function(k) return '{"domain":"ratelimit-minute.' .. dom(k) .. '"}' end,
    want = cause("rate_limited") },
  { name = "conn-reset", w = 30, tool = "whois", args = function(k) return '{"domain":"conn-reset.' .. dom(k) .. '"}' end,
    want = cause("transport") },
  { name = "truncated", w = 30, tool = "whois", args = function(k) return '{"domain":"truncated.' .. dom(k) .. '"}' end,
    want = cause("transport") },
  { name = "not-json", w = 30, tool = "whois", args = function(k) return '{"domain":"not-json.' .. dom(k) .. '"}' end,
    want = cause("bad_response") },
  { name = "timeout", w = 5, tool = "whois", args = function(k) return '{"domain":"delay-3000.' .. dom(k) .. '"}' end,
    want = cause("timeout") },
  { name = "oversize", w = 1, tool = "whois", args = function(k) return '{"domain":"oversize.' .. dom(k) .. '"}' end,
    want = cause("bad_response") },
  -- Hostile requests: no JSON-RPC id comes back; `status` and `want` identify the answer.
  { name = "malformed", w = 40, hostile = true, status = 400, want = '"code":-32700',
    body = function(k) return '{"jsonrpc":"2.0","id":' .. k .. ',"method":"tools/call","params":{' end },
  { name = "no-key", w = 30, hostile = true, status = 401, want = '"error":"missing_api_key"', nokey = true,
    body = function() return '{"jsonrpc":"2.0","id":1,"method":"tools/list"}' end },
  { name = "oversized", w = 2, hostile = true, status = 413, want = '"code":-32000',
    body = function() return '{"pad":"' .. string.rep("x", 5 * 1024 * 1024) .. '"}' end },
}

-- A schedule of 1000 slots, spread so that rare cases are not bunched.
local schedule = {}
for i, c in ipairs(cases) do
  for j = 1, c.w do schedule[#schedule + 1] = { slot = (j - 0.5) / c.w, case = i } end
end
table.sort(schedule, function(a, b) if a.slot ~= b.slot then return a.slot < b.slot end return a.case < b.case end)

local byStatus = {}
for i, c in ipairs(cases) do if c.hostile then byStatus[c.status] = i end end

-- Per-thread state (each wrk thread has its own copy of this script).
local threads = {}
sent, answered, wrong, limited, samples, n = {}, {}, 0, 0, {}, 0
local bigBody

function setup(thread)
  thread:set("tid", #threads)
  threads[#threads + 1] = thread
end

function init(args)
  for i = 1, #cases do sent[i], answered[i] = 0, 0 end
end

local function key(k) return string.format("sim-soak-%05d-0123456789abcdef01", k) end

function request()
  n = n + 1
  local i = schedule[(n % #schedule) + 1].case
  local c = cases[i]
  local k = (n * 7919 + tid * 104729) % keys
  sent[i] = sent[i] + 1
  local headers = { ["Content-Type"] = "application/json", ["Accept"] = "application/json, text/event-stream",
                    ["MCP-Protocol-Version"] = "2026-07-28", ["Authorization"] = "Bearer " .. key(k) }
  if c.hostile then
    if c.nokey then headers["Authorization"] = nil end
    local body
    if c.name == "oversized" then bigBody = bigBody or c.body(k); body = bigBody else body = c.body(k) end
    return wrk.format("POST", "/mcp", headers, body)
  end
  headers["Mcp-Method"] = "tools/call"
  headers["Mcp-Name"] = c.tool
  local body = '{"jsonrpc":"2.0","id":"c' .. i .. 'k' .. k .. '","method":"tools/call","params":{"name":"' ..
    c.tool .. '","arguments":' .. c.args(k) .. ',' .. ENVELOPE .. '}}'
  return wrk.format("POST", "/mcp", headers, body)
end

local function bad(why, status, body)
  wrong = wrong + 1
  if #samples < 5 then samples[#samples + 1] = why .. " (" .. status .. "): " .. string.sub(body, 1, 300) end
end

function response(status, headers, body)
  local i, k = string.match(body, '"id":"c(%d+)k(%d+)"')
  if i then
    i, k = tonumber(i), tonumber(k)
    local c = cases[i]
    if not c then return bad("unknown case", status, body) end
    answered[i] = answered[i] + 1
    if status ~= 200 or not string.find(body, c.want(k), 1, true) then
      return bad("wrong answer for " .. c.name .. " input " .. k, status, body)
    end
    return
  end
  if status == 429 and string.find(body, "rate limit exceeded for this token", 1, true) then
    limited = limited + 1
    return
  end
  local h = byStatus[status]
  if h and string.find(body, cases[h].want, 1, true) then
    answered[h] = answered[h] + 1
    return
  end
  bad("unexpected answer", status, body)
end

function done(summary, latency, requests)
  local totalSent, totalAnswered, totalWrong, totalLimited, lines = {}, {}, 0, 0, {}
  for i = 1, #cases do totalSent[i], totalAnswered[i] = 0, 0 end
  for _, t in ipairs(threads) do
    local s, a = t:get("sent"), t:get("answered")
    for i = 1, #cases do totalSent[i] = totalSent[i] + s[i]; totalAnswered[i] = totalAnswered[i] + a[i] end
    totalWrong = totalWrong + t:get("wrong")
    totalLimited = totalLimited + t:get("limited")
    for _, line in ipairs(t:get("samples")) do lines[#lines + 1] = line end
  end
  io.write("SOAK-CASES")
  for i, c in ipairs(cases) do io.write(string.format(" %s=%d/%d", c.name, totalAnswered[i], totalSent[i])) end
  io.write("\n")
  io.write(string.format("SOAK-RESULT requests=%d wrong=%d limited=%d connect=%d read=%d write=%d timeout=%d\n",
    summary.requests, totalWrong, totalLimited, summary.errors.connect, summary.errors.read,
    summary.errors.write, summary.errors.timeout))
  for _, line in ipairs(lines) do io.write("SOAK-WRONG " .. line .. "\n") end
end
