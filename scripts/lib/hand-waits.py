#!/usr/bin/env python3
"""scripts/check-sleeps's part for the tests: fails on a test that waits on the clock by hand: a loop whose condition compares the clock's
now() with a deadline (`while (now() < deadline)`, `for (...; now() - start < limit;)`, a do-while
ending so), a loop left by an `if` that does (`if (now() >= deadline) return ...`), or a count of
sleeps standing for the limit (`for (int i = 0; i < 100 && !done; ++i) sleep_for(5ms);`, whose
limit shrinks with the machine's load). Such a wait goes through test_support::eventually(condition, limit), whose limit is a generous net for what
never happens; a test of timed behaviour advances a base::ManualClock instead. Test files only:
those in a folder named tests (benchmarks, under bench, time their loops and are not read).

hand-waits.py FOLDER   (the repository's root)
"""
import os
import re
import sys

if len(sys.argv) != 2:
    sys.exit('usage: hand-waits.py FOLDER')
root = os.path.abspath(sys.argv[1])

skipped_folders = {'bench', 'node_modules', 'build'}
sources = []
for top in ('libs', 'apps', 'plugins', 'tests'):
    for folder, subfolders, files in os.walk(os.path.join(root, top)):
        subfolders[:] = sorted(name for name in subfolders if name not in skipped_folders)
        relative = os.path.relpath(folder, root)
        if 'tests' not in relative.split(os.sep):
            continue
        for name in sorted(files):
            if name.endswith(('.cpp', '.hpp', '.h', '.cc')):
                sources.append(os.path.join(relative, name))

# A reading of the clock: std::chrono's and base's now(), JUCE's millisecond counters.
clock = r'(?:\bnow\s*\(\s*\)|\bgetMillisecondCounter\w*\s*\(\s*\))'
# Compared: now() < x, now() - start >= x, x > now().
compared = re.compile(clock + r'\s*(?:-\s*[\w.:>-]+\s*)?(?:<=?|>=?)(?![<>=])|(?<![<>=-])(?:<=?|>=?)\s*[\w:]*' + clock)
# A counter from zero to a bound, with a condition beside it.
counted = re.compile(r'\s*(?:int|unsigned|(?:std::)?size_t)\s+(\w+)\s*=\s*0\s*;\s*\1\s*<\s*[\w:]+\s*&&')
heads = re.compile(r'\b(while|for|if)\s*\(')
comment = re.compile(r'//[^\n]*|/\*.*?\*/', re.S)
literal = re.compile(r'"(?:[^"\\\n]|\\.)*"')


def blank(match):
    """The match's text with everything but its line breaks blanked, so that lines keep their numbers."""
    return re.sub(r'[^\n]', ' ', match.group(0))


def body_of(text, start):
    """The statement a loop's head at `start` governs: its braces, or up to its semicolon."""
    at = len(text) - len(text[start:].lstrip())
    if not text.startswith('{', at):
        end = text.find(';', at)
        return text[at:end if end >= 0 else len(text)]
    depth = 0
    for index in range(at, len(text)):
        if text[index] == '{':
            depth += 1
        elif text[index] == '}':
            depth -= 1
            if depth == 0:
                return text[at:index]
    return text[at:]


def parenthesised(text, start):
    """The text inside the parentheses that open just before `start`."""
    depth = 0
    for index in range(start, len(text)):
        if text[index] == '(':
            depth += 1
        elif text[index] == ')':
            if depth == 0:
                return text[start:index], index + 1
            depth -= 1
    return text[start:], len(text)


failures = []
for path in sources:
    with open(os.path.join(root, path), encoding='utf-8', errors='replace') as file:
        text = file.read()
    text = literal.sub(blank, comment.sub(blank, text))
    for head in heads.finditer(text):
        condition, end = parenthesised(text, head.end())
        line = text.count('\n', 0, head.start()) + 1
        if head.group(1) == 'for' and counted.match(condition) and 'sleep_for' in body_of(text, end):
            failures.append(f'{path}:{line}: polls with a count of sleeps for its limit; wait with '
                            'test_support::eventually(condition, limit) instead')
            continue
        if not compared.search(condition):
            continue
        # An if waits only when it leaves a loop: a test may compare the clock for other ends.
        if head.group(1) == 'if' and not re.match(r'\s*(?:\{\s*)?(?:return\b|break\b)', text[end:]):
            continue
        failures.append(f'{path}:{line}: waits on the clock by hand; wait with '
                        'test_support::eventually(condition, limit) instead')

if not sources:
    failures.append('found no test file: the check no longer reads them')
for failure in failures:
    print(failure, file=sys.stderr)
sys.exit(1 if failures else 0)
