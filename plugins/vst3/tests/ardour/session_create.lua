-- Makes an Ardour session with one audio track running the plugin, on the dummy backend.
-- ardour7-lua session_create.lua DIR NAME RATE CHANNELS CLASS_ID LIMIT FLOOR BYPASS [STEP...]
-- Each STEP "PARAM@SECOND=VALUE" adds a step of that parameter (0 limit, 1 floor, 2 bypass)
-- to its automation, played back. Prints the parameters as Ardour sees them and the latency.
local dir, name, rate, channels, class_id = arg[1], arg[2], tonumber(arg[3]), tonumber(arg[4]), arg[5]
local values = { tonumber(arg[6]), tonumber(arg[7]), tonumber(arg[8]) }

assert(AudioEngine:set_backend("None (Dummy)", "", ""), "no dummy backend")
local s = create_session(dir, name, rate)
assert(s, "cannot create the session")
local tracks = s:new_audio_track(channels, channels, nil, 1, "noisy", ARDOUR.PresentationInfo.max_order,
                                 ARDOUR.TrackMode.Normal, true)
local track = tracks:front()
-- Unity paths from the file to the export: no panning on the track or the master bus, and
-- the track's outputs on the master bus's inputs now (Ardour's own connection is made by a
-- thread of its own, which a busy machine may not have run before the session is saved).
track:panner_shell():set_bypassed(true)
s:master_out():panner_shell():set_bypassed(true)
for c = 0, channels - 1 do
  local port = track:output():audio(c)
  assert(track:output():connect(port, s:master_out():input():audio(c):name(), nil) == 0, "cannot connect the track")
end

local proc = ARDOUR.LuaAPI.new_plugin(s, class_id, ARDOUR.PluginType.VST3, "")
assert(not proc:isnil(), "the plugin is not known to Ardour")
assert(track:add_processor_by_index(proc, 0, nil, true) == 0, "the plugin cannot be added")
local plugin = proc:to_insert():plugin(0)
print("plugin " .. plugin:name() .. " by " .. plugin:maker())
for i = 0, plugin:parameter_count() - 1 do
  local _, pd = plugin:get_parameter_descriptor(i, ARDOUR.ParameterDescriptor())
  print(string.format("param %d '%s' %g..%g default %g%s%s", i, plugin:parameter_label(i), pd[2].lower, pd[2].upper,
                      pd[2].normal, pd[2].toggled and " toggled" or "", plugin:parameter_is_input(i) and "" or " output"))
end
print("latency " .. proc:signal_latency())

for i = 1, 3 do ARDOUR.LuaAPI.set_processor_param(proc, i - 1, values[i]) end
for i = 9, #arg do
  local param, second, value = arg[i]:match("^(%d+)@([%d.]+)=([%d.]+)$")
  assert(param, "bad step " .. arg[i])
  param = tonumber(param)
  local al, cl = ARDOUR.LuaAPI.plugin_automation(proc, param)
  assert(not al:isnil(), "no automation for parameter " .. param)
  al:set_interpolation(Evoral.InterpolationStyle.Discrete)
  if cl:size() == 0 then cl:add(Temporal.timepos_t(0), values[param + 1], false, true) end
  cl:add(Temporal.timepos_t(math.floor(tonumber(second) * rate + 0.5)), tonumber(value), false, true)
  proc:to_insert():to_automatable():automation_control(
    Evoral.Parameter(ARDOUR.AutomationType.PluginAutomation, 0, param), false):set_automation_state(ARDOUR.AutoState.Play)
end

s:save_state("", false, false, false, false, false)
close_session()
