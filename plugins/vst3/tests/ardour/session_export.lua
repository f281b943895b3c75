-- Exports FRAMES frames from the start of a session made by session_create.lua, with its
-- audio added by session_add_audio.py, to FOLDER/export.wav (32-bit float).
-- ardour7-lua session_export.lua DIR NAME FOLDER FRAMES PRESET_ID
local dir, name, folder, frames, preset = arg[1], arg[2], arg[3], tonumber(arg[4]), arg[5]
assert(AudioEngine:set_backend("None (Dummy)", "", ""), "no dummy backend")
-- No settling time before the range, and the plugins started afresh when the export rolls:
-- the plugin's output is then a function of the session's audio alone.
ARDOUR.config():set_export_preroll(0)
ARDOUR.config():set_plugins_stop_with_transport(true)
local s = load_session(dir, name)
assert(s, "cannot load the session")
s:route_by_name("noisy"):input():disconnect_all(nil)
local e = s:simple_export()
e:set_folder(folder)
e:set_name("export")
assert(e:set_preset(preset), "no export preset " .. preset)
e:set_range(0, frames)
assert(e:check_outputs(), "the session has no outputs to export")
assert(e:run_export(), "the export failed")
close_session()
