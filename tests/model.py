"""A reference model of what flashtool does to its files, written in Python from the
rules in the README and the headers rather than from the program, so that tests can
predict the exact result of any input: the bytes of the file afterwards, the exit
status and the error message.
"""

CR, LF, CTRL_Z = b"\r", b"\n", b"\x1a"
TITLE = b"flashtool"
PLACES = 100
INT_MIN, INT_MAX = -2**31, 2**31 - 1
HEX_DIGITS = frozenset(b"0123456789abcdefABCDEF")

# (name, points, time, date) stems of the two list kinds; the first has no time.
LAYOUTS = {
    False: (b"&n", b"&p", None, b"&d"),
    True: (b"&name", b"&punkte", b"&zeit", b"&datum"),
}


class ConversionError(Exception):
    def __init__(self, text):
        super().__init__(text)
        self.text = text


def text_lines(content):
    """The lines that the bytes of a text file read as, up to its end: a line ends at
    a CR and one LF right after it is skipped; Ctrl+Z ends the file."""
    content = content.split(CTRL_Z, 1)[0]
    lines, pos = [], 0
    while pos < len(content):
        cr = content.find(CR, pos)
        if cr < 0:
            lines.append(content[pos:])
            break
        lines.append(content[pos:cr])
        pos = cr + 1
        if content[pos:pos + 1] == LF:
            pos += 1
    return lines


def extract_value(pattern, text):
    found = text.find(pattern)
    if found < 0:
        return b""
    start = found + len(pattern)
    amp = text.find(b"&", start)
    return text[start:amp if amp >= 0 else len(text)]


def str_to_int(text):
    t = text.lstrip(b" ")
    if t[:2] in (b"0x", b"0X"):
        digits = t[2:]
    elif t[:1] in (b"$", b"x", b"X"):
        digits = t[1:]
    else:
        digits = None
    if digits is not None:
        if not digits or not set(digits) <= HEX_DIGITS or len(digits.lstrip(b"0")) > 8:
            raise ConversionError(text)
        value = int(digits, 16)
        return value - 2**32 if value > INT_MAX else value
    unsigned = t[1:] if t[:1] in (b"-", b"+") else t
    if not unsigned or not unsigned.isdigit():
        raise ConversionError(text)
    significant = unsigned.lstrip(b"0") or b"0"
    value = (-1 if t[:1] == b"-" else 1) * int(significant[:11])
    if len(significant) > 10 or not INT_MIN <= value <= INT_MAX:
        raise ConversionError(text)
    return value


def encode_value(value):
    return (value.replace(b"&", b"%26").replace(CR, b"%0D").replace(LF, b"%0A")
            .replace(CTRL_Z, b"%1A"))


def parse_list(content, second):
    """The table of a list file: a list of (name, points, time, date) for places 1 to
    100. Raises ConversionError like the program."""
    stems = LAYOUTS[second]
    lines = text_lines(content)
    table = []
    for place in range(1, PLACES + 1):
        line = lines[place - 1] if place <= len(lines) else b""

        def value(stem):
            return extract_value(stem + b"%d=" % place, line)

        name = value(stems[0])
        points = str_to_int(value(stems[1]))
        time = str_to_int(value(stems[2])) if second else 0
        table.append((name, points, time, value(stems[3])))
    return table


def format_list(table, second):
    stems = LAYOUTS[second]
    lines = []
    for place, (name, points, time, date) in enumerate(table, 1):
        line = stems[0] + b"%d=%s" % (place, name) + stems[1] + b"%d=%d" % (place, points)
        if second:
            line += stems[2] + b"%d=%d" % (place, time)
        lines.append(line + stems[3] + b"%d=%s" % (place, date))
    return b"".join(line + CR + LF for line in lines + [b"&ok=1"])


def fresh_list(second):
    return format_list([(b"", 0, 0, b"")] * PLACES, second)


def rank(table, second, points, time):
    """The place a new entry takes, 1 to 100, or 0."""
    for place, (_, held, held_time, _) in enumerate(table, 1):
        if second:
            if held == 0 or held > points or (held == points and held_time >= time):
                return place
        elif points >= held:
            return place
    return 0


class Result:
    """What a run leaves: exit status, the file's content (None: no file) and the
    bytes on standard error."""

    def __init__(self, rc, content, err=b""):
        self.rc, self.content, self.err = rc, content, err

    def __repr__(self):
        return "Result(rc=%r, content=%r, err=%r)" % (self.rc, self.content[:80] if
                                                     self.content else None, self.err[:80])


def error_output(message):
    """The error box on standard error: the "." rule, each CR as a line break."""
    if message and message[-1] > ord("."):
        message += b"."
    return (TITLE + b": " + message + LF).replace(CR, LF)


def conversion_message(text):
    return b"'" + text + "' ist kein gültiger Integerwert".encode()


def enter(content, second, name, points, time, date):
    """An "hs_eintrag" (second=False) or "hs2_eintrag" run on a list holding `content`
    (None: no file); `time` is the time text of the second kind."""
    if content is None:
        content = fresh_list(second)
    try:
        table = parse_list(content, second)
        p = str_to_int(points)
        t = str_to_int(time) if second else 0
    except ConversionError as e:
        return Result(1, content, error_output(conversion_message(e.text)))
    place = rank(table, second, p, t)
    if place == 0:
        return Result(0, content)
    table.insert(place - 1, (encode_value(name), p, t, date))
    return Result(0, format_list(table[:PLACES], second))


def config(content, key, value):
    """A "config" run on an existing file: the new content, or None when the key is
    not there and nothing is written."""
    eof = content.find(CTRL_Z)
    tail = content[eof:] if eof >= 0 else b""
    joined = b"".join(text_lines(content))
    pattern = b"&" + key + b"="
    found = joined.find(pattern)
    if found < 0:
        return None
    start = found + len(pattern)
    amp = joined.find(b"&", start)
    end = amp if amp >= 0 else len(joined)
    return joined[:start] + encode_value(value) + joined[end:] + tail
