-- wrk: sends a key and token, counts the answers by status, and writes "STATUS COUNT" lines to
-- the file named by SOAK_STATUSES when the run ends.
local threads = {}

function setup(thread)
  table.insert(threads, thread)
end

function init(args)
  counts = {}
  wrk.headers["X-Api-Key"] = os.getenv("SOAK_KEY")
  wrk.headers["Authorization"] = "Bearer " .. os.getenv("SOAK_TOKEN")
end

function response(status, headers, body)
  counts[status] = (counts[status] or 0) + 1
end

function done(summary, latency, requests)
  local total = {}
  for _, thread in ipairs(threads) do
    for status, n in pairs(thread:get("counts")) do
      total[status] = (total[status] or 0) + n
    end
  end
  local out = io.open(os.getenv("SOAK_STATUSES"), "w")
  for status, n in pairs(total) do out:write(status, " ", n, "\n") end
  out:write("errors ", summary.errors.connect + summary.errors.read + summary.errors.write +
                summary.errors.timeout, "\n")
  out:close()
end
