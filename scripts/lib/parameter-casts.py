#!/usr/bin/env python3
"""scripts/check-parameter-casts's reader: names each cast between the gesture phase and a number in
the files given on standard input, one path a line, relative to FOLDER. A cast is a static_cast (or a
std::bit_cast) to brindlex::GesturePhase or brindlex_gesture_phase, and a static_cast, std::bit_cast
or std::to_underlying of a phase or kind (a name, a member or a call whose last name ends in phase or
kind) to a number. Comments are not read; a cast may span lines. Prints file:line: the cast.

parameter-casts.py FOLDER
"""
import os
import re
import sys

if len(sys.argv) != 2:
    sys.exit('usage: parameter-casts.py FOLDER')
root = os.path.abspath(sys.argv[1])

CAST = r'(?:static_cast|std::bit_cast)\s*<'
PHASE_TYPE = r'\s*(?:const\s+)?(?:::)?(?:brindlex::)?(?:GesturePhase|brindlex_gesture_phase)\s*>'
NUMBER_TYPE = (r'\s*(?:const\s+)?(?:(?:::)?std::)?(?:u?int(?:8|16|32|64)_t|size_t|(?:unsigned\s+|signed\s+)?(?:char|short|int|long(?:\s+long)?)|unsigned)\s*>')
# A phase or kind as code names it: `phase`, `event.kind`, `command->phase`, `ack.phase()`, `*read_phase`.
NAMED = r'\s*\*?\s*(?:\w+\s*(?:\.|->)\s*)*\w*(?:[Pp]hase|[Kk]ind)\s*(?:\(\s*\))?\s*\)'
PATTERNS = [
    re.compile(CAST + PHASE_TYPE),
    re.compile(CAST + NUMBER_TYPE + r'\s*\(' + NAMED),
    re.compile(r'std::to_underlying\s*\(' + NAMED),
]


def without_comments(text):
    """The text with its comments blanked, line breaks kept, so that offsets keep their lines."""
    def blank(match):
        return re.sub(r'[^\n]', ' ', match.group(0))
    return re.sub(r'//[^\n]*|/\*.*?\*/|"(?:\\.|[^"\\\n])*"', lambda m: m.group(0) if m.group(0).startswith('"') else blank(m),
                  text, flags=re.S)


found = []
for path in (line.strip() for line in sys.stdin):
    if not path:
        continue
    with open(os.path.join(root, path), encoding='utf-8', errors='replace') as source:
        text = without_comments(source.read())
    for pattern in PATTERNS:
        for match in pattern.finditer(text):
            line = text.count('\n', 0, match.start()) + 1
            found.append((path, line, ' '.join(match.group(0).split())))
for path, line, cast in sorted(found):
    print(f'{path}:{line}: {cast}')
sys.exit(1 if found else 0)
