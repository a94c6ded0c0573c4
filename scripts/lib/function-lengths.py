#!/usr/bin/env python3
"""Names every function body longer than the limit in the files given on standard input.

A function body is a brace block opened outside any other function where the text before it, since
the last `;`, `{` or `}`, holds a `)` and is neither a control statement nor an initialiser (`= {`).
A constructor's member initialisers in braces (`a_{b}, c_{d} {`) belong to its body. Comments,
strings, character literals and preprocessor lines are blanked first, so braces in them do not count.
Lambdas and local classes count as part of the function they stand in.

  function-lengths.py LIMIT < paths      prints "path:line: name is N lines" for each, exit 1 if any
"""
import re
import sys


def blank(match):
    return re.sub(r"[^\n]", " ", match.group(0))


# Comments, raw strings, strings and character literals, in one pass from the left.
TOKENS = re.compile(r'//[^\n]*|/\*.*?(?:\*/|\Z)|\bR"([^(\s]*)\(.*?\)\1"|"(?:\\.|[^"\\\n])*"?|\'(?:\\.|[^\'\\\n])*\'?',
                    re.S)
# A digit separator (1'000) is not the start of a character literal.
DIGIT_SEPARATOR = re.compile(r"(?<=[0-9A-Fa-f])'(?=[0-9A-Fa-f])")
PREPROCESSOR = re.compile(r"(?m)^[ \t]*#.*(\\\n.*)*$")


def strip(source):
    text = DIGIT_SEPARATOR.sub(" ", source)
    text = TOKENS.sub(blank, text)
    return PREPROCESSOR.sub(blank, text)


def long_functions(path, limit):
    with open(path, encoding="utf-8", errors="replace") as file:
        text = strip(file.read())
    stack = []  # (is_function, offset)
    last = 0
    pending = None  # a constructor's first initialiser brace, when its body is still to come
    found = []
    for match in re.finditer(r"[{};]", text):
        i = match.start()
        c = match.group(0)
        if c == "{":
            inside = any(is_function for is_function, _ in stack)
            if pending is not None and not inside:
                stack.append((True, pending))
                pending = None
                last = i + 1
                continue
            head = re.sub(r"\s+", " ", text[last:i]).strip()
            is_function = (not inside and ")" in head and not re.match(r"(if|for|while|switch|catch|do)\b", head)
                           and not head.endswith("="))
            stack.append((is_function, i))
            last = i + 1
        elif c == "}":
            if stack:
                is_function, start = stack.pop()
                if is_function and not any(f for f, _ in stack):
                    if re.match(r"\s*[,{]", text[i + 1:]):
                        pending = start if pending is None else pending
                        last = i + 1
                        continue
                    first = text.count("\n", 0, start) + 1
                    lines = text.count("\n", start, i) + 1
                    if lines > limit:
                        head = re.sub(r"\s+", " ", text[max(0, start - 300):start])
                        name = re.findall(r"([~\w:]+)\s*\(", head)
                        found.append((path, first, name[-1] if name else "a function", lines))
            last = i + 1
        elif c == ";":
            last = i + 1
            pending = None
    return found


def main():
    limit = int(sys.argv[1])
    found = []
    for path in sys.stdin.read().split():
        found += long_functions(path, limit)
    for path, line, name, lines in found:
        print(f"{path}:{line}: {name} is {lines} lines")
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main())
