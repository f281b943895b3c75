#!/usr/bin/env python3
# SPDX-License-Identifier: BSD-3-Clause
"""Puts a WAV file on the track "noisy" of a session made by session_create.lua, as one
region at the session's start, so that Ardour plays it without a GUI import.

    session_add_audio.py SESSION_DIR NAME WAV

Each channel becomes a 32-bit float source in the session's audio folder (sox splits them);
the region has no fades and unity gain. Prints the file's length in frames."""
import os
import re
import subprocess
import sys

# Ardour 7 stores audio times in superclock units, 282 240 000 per second.
SUPERCLOCK_RATE = 282240000


def soxi(flag, path):
    return int(subprocess.check_output(['soxi', flag, path]))


def main():
    session, name, wav = sys.argv[1:4]
    rate, channels, frames = soxi('-r', wav), soxi('-c', wav), soxi('-s', wav)
    if SUPERCLOCK_RATE % rate:
        sys.exit('%d Hz is not a whole number of superclock units per frame' % rate)
    audio_dir = os.path.join(session, 'interchange', os.path.basename(os.path.normpath(session)), 'audiofiles')
    sources, refs = [], []
    for c in range(channels):
        file_name = 'input-%d.wav' % c
        subprocess.check_call(['sox', '-D', wav, '-b', '32', '-e', 'floating-point',
                               os.path.join(audio_dir, file_name), 'remix', str(c + 1)])
        source_id = 900001 + c
        sources.append('<Source name="%s" type="audio" flags="" id="%d" channel="0" gain="1" '
                       'natural-position="a0"/>' % (file_name, source_id))
        refs.append('source-%d="%d" master-source-%d="%d"' % (c, source_id, c, source_id))
    # A length is a distance and the position it is measured from.
    region = ('<Region name="input" start="a0" length="a%d@a0" position="a0" muted="0" opaque="1" locked="0" '
              'whole-file="%%d" layer="0" envelope-active="0" default-fade-in="0" default-fade-out="0" '
              'fade-in-active="0" fade-out-active="0" scale-amplitude="1" type="audio" channels="%d" %s id="%%d"/>'
              % (frames * (SUPERCLOCK_RATE // rate), channels, ' '.join(refs)))
    path = os.path.join(session, name + '.ardour')
    with open(path) as f:
        xml = f.read()
    xml, n1 = re.subn(r'<Sources/>', '<Sources>' + ''.join(sources) + '</Sources>', xml)
    xml, n2 = re.subn(r'<Regions/>', '<Regions>' + region % (1, 900100) + '</Regions>', xml)
    xml, n3 = re.subn(r'(<Playlist [^>]*name="noisy"[^>]*)/>', lambda m: m.group(1) + '>' + region % (0, 900101)
                      + '</Playlist>', xml, count=1)
    if (n1, n2, n3) != (1, 1, 1):
        sys.exit('%s: not an empty session with a track "noisy"' % path)
    with open(path, 'w') as f:
        f.write(xml)
    print(frames)


if __name__ == '__main__':
    main()
