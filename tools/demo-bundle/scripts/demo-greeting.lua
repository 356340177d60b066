-- The demo's script: counts its runs, keeps the last run's time as a device
-- attribute (level "Demo", uploaded to the server after the next check) and
-- returns a short text as its result.
local runs = _LocalGetInt("Runs", 0) + 1
_LocalPutInt("Runs", runs)
local stamp = os.date("!%Y-%m-%d %H:%M:%S UTC")
_OnChangeDest("Demo", "LastGreeting")
_Put("Demo", "LastGreeting", stamp)
print("demo greeting run " .. runs .. " at " .. stamp)
return "Hello from the demo, run " .. runs
