#!/usr/bin/env python3
"""Writes the qtractor sessions of the qtractor tests and reads back what qtractor saved.

  qtractor_session.py audio SESSION CLAP [--state FILE] [--param INDEX:NAME=VALUE ...] [--clip WAV]
      a session with one audio track whose plugin is CLAP (its first plugin), optionally with a
      state, given to qtractor as it stores one, with parameter values qtractor sets (INDEX is
      the parameter's place in the plugin's list, as qtractor numbers them, NAME its name), and
      with a clip of WAV on the track, so that the plugin has audio to work on
  qtractor_session.py tone WAV SECONDS LEVEL
      a stereo 440 Hz sine of that peak level, for SECONDS
  qtractor_session.py instrument SESSION CLAP MIDI_FILE [--state FILE]
      a session with one MIDI track holding one clip of MIDI_FILE, whose instrument is CLAP
  qtractor_session.py midi MIDI_FILE SECONDS
      a standard MIDI file of a held chord, for SECONDS at 120 beats a minute
  qtractor_session.py state SESSION STATE_OUT
      the state of the session's first CLAP plugin, as the plugin saved it
  qtractor_session.py params SESSION
      that plugin's parameters as qtractor saved them: "<index> <value> <name>" a line
  qtractor_session.py nest PROJECT NESTED_STATE PROJECT_OUT
      the Brindlex project with its nested plugin's state replaced by NESTED_STATE (the state that
      plugin saves itself), as Brindlex would save it had that plugin been in that state
"""
import base64
import math
import re
import struct
import sys
import wave
import zlib
import xml.etree.ElementTree as ET

RATE = 48000
TICKS_PER_BEAT = 960


def header():
    return f"""<!DOCTYPE qtractorSession>
<session version="Qtractor 0.9.31" name="brindlex">
 <properties>
  <description>brindlex</description>
  <sample-rate>{RATE}</sample-rate>
  <tempo>120</tempo>
  <ticks-per-beat>{TICKS_PER_BEAT}</ticks-per-beat>
  <beats-per-bar>4</beats-per-bar>
  <beat-divisor>2</beat-divisor>
 </properties>
 <tracks>
"""


def plugin_xml(clap, state, params):
    lines = ['    <plugin type="CLAP">', f"     <filename>{clap}</filename>", "     <index>0</index>",
             "     <activated>1</activated>"]
    if state is not None:
        # As qtractor stores it: base64 of qCompress (a big-endian length, then zlib).
        blob = open(state, "rb").read()
        chunk = base64.b64encode(struct.pack(">I", len(blob)) + zlib.compress(blob)).decode()
        lines += ["     <configs>", '      <config key="state">' + chunk + "</config>", "     </configs>"]
    if params:
        lines.append("     <params>")
        for ident, value in params:
            index, name = ident.split(":", 1)
            lines.append(f'      <param name="{name}" index="{index}">{value}</param>')
        lines.append("     </params>")
    lines.append("    </plugin>")
    return "\n".join(lines) + "\n"


def track_state():
    return ("   <state>\n    <mute>0</mute><solo>0</solo><record>0</record><monitor>0</monitor>"
            "<gain>1</gain><panning>0</panning>\n   </state>\n")


def options(args):
    state, params, clip = None, [], None
    i = 0
    while i < len(args):
        if args[i] == "--clip":
            clip = args[i + 1]
            i += 2
        elif args[i] == "--state":
            state = args[i + 1]
            i += 2
        elif args[i] == "--param":
            ident, value = args[i + 1].split("=", 1)
            params.append((ident, value))
            i += 2
        else:
            raise SystemExit(f"unknown option {args[i]}")
    return state, params, clip


def audio(session, clap, rest):
    state, params, clip = options(rest)
    text = header() + ' <track name="Audio 1" type="audio">\n   <properties>\n'
    text += "    <input-bus>Master</input-bus>\n    <output-bus>Master</output-bus>\n   </properties>\n"
    text += track_state()
    if clip is not None:
        with wave.open(clip, "rb") as w:
            frames = w.getnframes()
        text += "   <clips>\n    <clip name=\"tone\">\n     <properties>\n"
        text += f"      <start>0</start>\n      <offset>0</offset>\n      <length>{frames}</length>\n"
        text += "     </properties>\n     <audio-clip>\n"
        text += f"      <filename>{clip}</filename>\n     </audio-clip>\n    </clip>\n   </clips>\n"
    text += "   <plugins>\n" + plugin_xml(clap, state, params) + "   </plugins>\n"
    text += " </track>\n </tracks>\n</session>\n"
    open(session, "w").write(text)


def instrument(session, clap, midi_file, rest):
    state, params, _ = options(rest)
    with open(midi_file, "rb") as f:
        data = f.read()
    # The clip spans the file's notes: its length in frames from the file's last event.
    seconds = midi_seconds(data)
    frames = int(seconds * RATE)
    text = header() + ' <track name="MIDI 1" type="midi">\n   <properties>\n'
    text += "    <input-bus>Master</input-bus>\n    <output-bus>Master</output-bus>\n"
    text += "    <midi-omni>1</midi-omni>\n    <midi-channel>0</midi-channel>\n   </properties>\n"
    text += track_state()
    text += "   <clips>\n    <clip name=\"notes\">\n     <properties>\n"
    text += f"      <start>0</start>\n      <offset>0</offset>\n      <length>{frames}</length>\n"
    text += "     </properties>\n     <midi-clip>\n"
    # In a format 1 file the "track-channel" is the file's track: 0 is the tempo track, the notes are 1.
    text += f"      <filename>{midi_file}</filename>\n      <track-channel>1</track-channel>\n"
    text += "     </midi-clip>\n    </clip>\n   </clips>\n"
    text += "   <plugins>\n    <audio-output-bus>0</audio-output-bus>\n"
    text += "    <audio-output-auto-connect>1</audio-output-auto-connect>\n"
    text += plugin_xml(clap, state, params) + "   </plugins>\n"
    text += " </track>\n </tracks>\n</session>\n"
    open(session, "w").write(text)


def tone(path, seconds, level):
    frames = int(float(seconds) * RATE)
    peak = float(level) * 32767
    samples = bytearray()
    for i in range(frames):
        v = int(round(peak * math.sin(2 * math.pi * 440 * i / RATE)))
        samples += struct.pack("<hh", v, v)
    with wave.open(path, "wb") as w:
        w.setnchannels(2)
        w.setsampwidth(2)
        w.setframerate(RATE)
        w.writeframes(bytes(samples))


def variable(value):
    out = [value & 0x7F]
    value >>= 7
    while value:
        out.insert(0, 0x80 | (value & 0x7F))
        value >>= 7
    return bytes(out)


def midi(path, seconds):
    # Format 1: a tempo track, then the notes on channel 1 (a chord held for the whole time,
    # struck again each beat so that a voice that ends early still sounds).
    ticks = TICKS_PER_BEAT
    tempo = b"\x00\xff\x51\x03" + (500000).to_bytes(3, "big") + b"\x00\xff\x2f\x00"
    events = b""
    beats = int(float(seconds) * 2)
    gap = 10  # the chord is lifted this many ticks before each beat
    for beat in range(beats):
        for n, key in enumerate((57, 60, 64)):
            events += variable(gap if beat > 0 and n == 0 else 0) + bytes([0x90, key, 100])
        for n, key in enumerate((57, 60, 64)):
            events += variable(ticks - gap if n == 0 else 0) + bytes([0x80, key, 0])
    events += b"\x00\xff\x2f\x00"
    chunks = [b"MThd" + struct.pack(">IHHH", 6, 1, 2, ticks),
              b"MTrk" + struct.pack(">I", len(tempo)) + tempo,
              b"MTrk" + struct.pack(">I", len(events)) + events]
    open(path, "wb").write(b"".join(chunks))


def midi_seconds(data):
    # Only files written by midi() above are read: 120 beats a minute.
    ticks = struct.unpack(">H", data[12:14])[0]
    total = 0
    pos = data.index(b"MTrk", 14 + 8)
    length = struct.unpack(">I", data[pos + 4:pos + 8])[0]
    i, end = pos + 8, pos + 8 + length
    while i < end:
        delta = 0
        while True:
            byte = data[i]
            i += 1
            delta = (delta << 7) | (byte & 0x7F)
            if byte < 0x80:
                break
        total += delta
        if data[i] == 0xFF:
            i += 3 + data[i + 2]
        else:
            i += 3
    return total / ticks / 2.0


def first_clap(session):
    root = ET.parse(session).getroot()
    for plugin in root.iter("plugin"):
        if plugin.get("type") == "CLAP":
            return plugin
    raise SystemExit("no CLAP plugin in " + session)


def state(session, out):
    plugin = first_clap(session)
    for config in plugin.iter("config"):
        if config.get("key") == "state":
            raw = base64.b64decode("".join((config.text or "").split()))
            size = struct.unpack(">I", raw[:4])[0]
            blob = zlib.decompress(raw[4:])
            if size != len(blob):
                raise SystemExit("the state's length field is wrong")
            open(out, "wb").write(blob)
            return
    raise SystemExit("the plugin has no saved state")


def params(session):
    for param in first_clap(session).iter("param"):
        print(param.get("index"), (param.text or "").strip(), param.get("name", ""))


# JUCE's text form of a block of bytes in an attribute: its size, ".", then six bits a character,
# the bits taken from the lowest of the first byte on.
JUCE_BASE64 = ".ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+"


def juce_base64(data):
    chars = []
    for start in range(0, len(data), 3):
        group = int.from_bytes(data[start:start + 3], "little")
        chars += [JUCE_BASE64[(group >> shift) & 63] for shift in (0, 6, 12, 18)]
    return f"{len(data)}." + "".join(chars[:(len(data) * 8 + 5) // 6])


def nest(project, nested_state, out):
    # A Brindlex project is JUCE's binary XML: "VC2!", the text's length, the text and a NUL.
    data = open(project, "rb").read()
    if data[:4] != b"VC2!":
        raise SystemExit(f"{project} is not a Brindlex project")
    (length,) = struct.unpack("<I", data[4:8])
    text = data[8:8 + length].decode("utf-8")
    encoded = juce_base64(open(nested_state, "rb").read())
    text, count = re.subn(r'base64:brindlexNestedOpaqueState="[^"]*"',
                          lambda _: f'base64:brindlexNestedOpaqueState="{encoded}"', text)
    if count != 1:
        raise SystemExit(f"{project} holds no nested plugin's state")
    body = text.encode("utf-8")
    open(out, "wb").write(b"VC2!" + struct.pack("<I", len(body)) + body + b"\0")


def main(argv):
    if len(argv) < 2:
        raise SystemExit(__doc__)
    command, args = argv[1], argv[2:]
    if command == "audio":
        audio(args[0], args[1], args[2:])
    elif command == "instrument":
        instrument(args[0], args[1], args[2], args[3:])
    elif command == "nest":
        nest(args[0], args[1], args[2])
    elif command == "tone":
        tone(args[0], args[1], args[2])
    elif command == "midi":
        midi(args[0], args[1])
    elif command == "state":
        state(args[0], args[1])
    elif command == "params":
        params(args[0])
    else:
        raise SystemExit(__doc__)


if __name__ == "__main__":
    main(sys.argv)
